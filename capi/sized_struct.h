#pragma once
// The layout rule of orvex.h: a struct says its size, grows only at its end, and the library
// reads or fills only what the caller's size holds. A caller's struct is reached by address and
// its size, never as the library's own type, so an older (smaller) one is never overrun.

#include "client/field_checks.h"
#include "orvex/errors.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

// The size a caller set in the struct at p (its first member).
inline uint32_t CallerSize(const void* p)
{
    uint32_t dwSize = 0;
    std::memcpy(&dwSize, p, sizeof dwSize);
    return dwSize;
}

// Throws invalid_argument unless p is a struct of at least its 1.0 size.
inline uint32_t RequireCallerSize(const void* p, size_t nSize1_0, const char* pszWhat)
{
    if (p == nullptr)
        throw orvex::Error(orvex::ErrorKind::invalid_argument, std::string(pszWhat) + " is null");
    const uint32_t dwSize = CallerSize(p);
    if (dwSize < nSize1_0)
        throw orvex::Error(orvex::ErrorKind::invalid_argument, std::string(pszWhat) + ".size must be at least " +
                                                                   std::to_string(nSize1_0) + ", got " +
                                                                   std::to_string(dwSize));
    return dwSize;
}

// The caller's struct as the library's type: what its size holds, zero beyond. Members the
// library does not know (a newer caller) must be zero, or the caller asked for something this
// library cannot do.
template <typename T>
T ReadSized(const void* p, size_t nSize1_0, const char* pszWhat)
{
    const uint32_t dwSize = RequireCallerSize(p, nSize1_0, pszWhat);
    T value{};
    std::memcpy(&value, p, std::min<size_t>(dwSize, sizeof(T)));
    const auto* pBytes = static_cast<const unsigned char*>(p);
    if (std::any_of(pBytes + std::min<size_t>(dwSize, sizeof(T)), pBytes + dwSize, [](unsigned char b) { return b != 0; }))
        throw orvex::Error(orvex::ErrorKind::invalid_argument,
                           std::string(pszWhat) + " sets members this library (" + std::to_string(sizeof(T)) +
                               " bytes) does not know");
    return value;
}

// Writes value into the caller's struct of dwSize bytes: what fits, zero beyond; size stays the caller's.
template <typename T>
void WriteSized(T value, void* p, uint32_t dwSize)
{
    value.size = dwSize;
    std::memcpy(p, &value, std::min<size_t>(dwSize, sizeof(T)));
    if (dwSize > sizeof(T))
        std::memset(static_cast<unsigned char*>(p) + sizeof(T), 0, dwSize - sizeof(T));
}

// Element i of a caller's array whose elements are dwStride bytes.
inline void* Element(void* pArray, uint32_t dwStride, size_t i) { return static_cast<unsigned char*>(pArray) + i * dwStride; }
