#pragma once
// The live handles of the C interface. A handle given to the caller is a token (slot and
// generation), never an address: a call with a freed or made-up handle finds nothing instead of
// touching freed memory, and a call in progress keeps its handle's state alive by holding a
// reference, so orvex_free never pulls the state from under it.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

template <typename T>
class CHandleRegistry {
public:
    // The token for a new handle; never 0.
    uintptr_t Add(std::shared_ptr<T> pState)
    {
        std::lock_guard guard(m_lock);
        size_t nSlot;
        if (!m_free.empty()) {
            // The slot freed longest ago: a generation comes round again only after many frees.
            nSlot = m_free.front();
            m_free.pop_front();
        } else {
            if (m_slots.size() >= SLOT_MASK)
                return 0;
            nSlot = m_slots.size();
            m_slots.emplace_back();
        }
        SSlot& slot = m_slots[nSlot];
        slot.pState = std::move(pState);
        return (slot.nGeneration << SLOT_BITS) | (nSlot + 1);
    }

    // The state of a live handle, or null.
    std::shared_ptr<T> Find(uintptr_t nToken) const
    {
        std::lock_guard guard(m_lock);
        const SSlot* pSlot = SlotOf(nToken);
        return pSlot ? pSlot->pState : nullptr;
    }

    // Takes the handle out; the state lives on while calls hold it.
    std::shared_ptr<T> Remove(uintptr_t nToken)
    {
        std::lock_guard guard(m_lock);
        SSlot* pSlot = const_cast<SSlot*>(SlotOf(nToken));
        if (pSlot == nullptr)
            return nullptr;
        std::shared_ptr<T> pState = std::move(pSlot->pState);
        pSlot->pState.reset();
        pSlot->nGeneration = (pSlot->nGeneration + 1) & GENERATION_MASK;
        m_free.push_back(static_cast<size_t>(pSlot - m_slots.data()));
        return pState;
    }

    bool IsLive(uintptr_t nToken) const
    {
        std::lock_guard guard(m_lock);
        return SlotOf(nToken) != nullptr;
    }

private:
    static constexpr unsigned SLOT_BITS = sizeof(uintptr_t) >= 8 ? 24 : 12;
    static constexpr uintptr_t SLOT_MASK = (uintptr_t{1} << SLOT_BITS) - 1;
    static constexpr uintptr_t GENERATION_MASK = ~uintptr_t{0} >> SLOT_BITS;

    struct SSlot {
        uintptr_t nGeneration = 0;
        std::shared_ptr<T> pState;
    };

    const SSlot* SlotOf(uintptr_t nToken) const
    {
        const uintptr_t nIndex = nToken & SLOT_MASK;
        if (nIndex == 0 || nIndex > m_slots.size())
            return nullptr;
        const SSlot& slot = m_slots[nIndex - 1];
        if (!slot.pState || slot.nGeneration != (nToken >> SLOT_BITS))
            return nullptr;
        return &slot;
    }

    mutable std::mutex m_lock;
    std::vector<SSlot> m_slots;
    std::deque<size_t> m_free;
};
