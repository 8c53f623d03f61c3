#pragma once
// The light-source controller from a C++ program: one object per device number on a serial line
// (several objects may share one line, see for_device). Each call sends its command, waits on the
// line for the whole answer (never longer than the timeout after sending) and returns what the
// controller said, or throws orvex::Error. Every value is checked against
// its field on the wire before anything is sent; a value that fits goes out exactly as given.
// Calls from several threads on one object run one exchange at a time.

#include "orvex/errors.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CChangeFeed;

namespace orvex {

constexpr int channel_count = 16;

// What each field carries on the wire; the checks at every boundary use these.
constexpr int channel_min = 1, channel_max = 16;
constexpr int device_number_min = 1, device_number_max = 16;
constexpr int value16_max = 65535;     // currents, delay, duration, boost percent
constexpr int frequency_max = 255;     // one byte

enum class Lamp { normal = 0, open = 1, short_circuit = 2 };

// The trigger and timing command: all seven entries always go out together.
struct Trigger {
    bool on = false;
    bool external = false;        // source: false internal, true external
    int frequency_hz = 50;        // internal trigger frequency, 0 to 255
    bool edge = false;            // mode: false level, true edge
    bool low_or_falling = false;  // polarity: false high level / rising edge
    int delay = 10;               // 0 to 65535, in delay_ms ? ms : us
    bool delay_ms = false;
    int duration = 100;           // 0 to 65535, in duration_ms ? ms : us
    bool duration_ms = false;

    bool operator==(const Trigger&) const = default;
};

// Some of the trigger entries; those left empty keep the values a configuration read returns.
struct TriggerChange {
    std::optional<bool> on, external, edge, low_or_falling, delay_ms, duration_ms;
    std::optional<int> frequency_hz, delay, duration;

    // `base` with the entries this change names taken from it.
    Trigger applied_to(Trigger base) const;
};

// One channel as the controller reported it. A group the report did not name is not known and
// holds the defaults.
struct Channel {
    int number = 0;  // 1 to 16
    bool output_known = false, current_known = false, trigger_known = false, boost_known = false;
    Lamp lamp = Lamp::normal;
    bool output_on = false;
    int current_ma = 0;
    int max_current_ma = 400;
    bool max_current_auto = false;  // found by the controller rather than set by hand
    Trigger trigger;
    bool boost_on = false;
    int boost_percent = 100;
    // The report carried a channel-fault entry for this channel: the controller tells of a fault
    // on it (the other values of the read still stand).
    bool channel_fault = false;

    bool operator==(const Channel&) const = default;
};

struct Configuration {
    int device_number = 1;  // as reported (the address asked when the report names none)
    std::array<Channel, channel_count> channels{};

    // Channel n, 1 to 16 (throws invalid_argument otherwise).
    const Channel& channel(int n) const;
    Channel& channel(int n);
};

// A change seen by watch. Faults (lamp, then channel) of one read come before everything else
// of that read.
enum class Field {
    lamp, output, current, max_current, max_current_auto, trigger, source, frequency, mode, polarity,
    delay, delay_unit, duration, duration_unit, boost, boost_percent, known, device_number,
    channel_fault,
};
const char* to_string(Field field) noexcept;

struct Event {
    enum class Kind {
        lamp_fault,   // a lamp went open or short (new_value is the Lamp), also one already faulty at the start
        lamp_normal,  // a lamp is normal again
        changed,      // a value changed, by this program or someone else (field, old, new)
        channel_fault,          // the report names a channel fault (field channel_fault, new_value 1),
                                // also one already faulty at the start
        channel_fault_cleared,  // the report no longer names it (new_value 0)
    };
    Kind kind = Kind::changed;
    int channel = 0;  // 0 for the device number
    Field field = Field::lamp;
    int old_value = 0;
    int new_value = 0;
};

struct PortInfo {
    std::string name;         // what open() takes: COM3, /dev/ttyUSB0
    std::string description;
};

// The serial ports of this machine (throws Error{system} when the listing fails).
std::vector<PortInfo> list_ports();

// The configuration as `orvexctl dump` writes it, and a document as `orvexctl apply` takes it
// (throws invalid_argument naming the first problem).
std::string to_json(const Configuration& config);
struct Recipe {
    int device_number = 1;
    std::vector<Channel> channels;  // those the document lists, in channel order
};
Recipe parse_json(const std::string& text);

// One command an apply would send, in order: what it does ("channel 3 current") and its frame.
struct PlannedCommand {
    std::string step;
    std::vector<uint8_t> frame;
};
// The commands apply(json) sends to device_number, without sending anything (throws
// invalid_argument as parse_json does).
std::vector<PlannedCommand> plan_apply(const std::string& json, int device_number);

// The library's version, "MAJOR.MINOR.PATCH".
const char* version() noexcept;

class Watch;

// Whether the line hears its own transmission (a two-wire RS-485 adapter echoes every byte sent):
// found out from what arrives (automatic: a whole copy of the command just sent is dropped, and
// from then on the line is known to echo), always, or never.
enum class Echo { automatic, on, off };
// "auto", "on", "off": the names settings and command lines use.
const char* to_string(Echo echo) noexcept;
// The mode a name names; empty for any other text.
std::optional<Echo> echo_from_string(const std::string& name);

class Controller {
public:
    static constexpr std::chrono::milliseconds default_timeout{2000};
    // After a timeout, noise or a malformed answer, a late answer may still be on its way: the
    // line is trusted again only once it has been quiet this long. The default is the panel's
    // own wait for an answer, so whatever the controller may still send has arrived by then.
    static constexpr std::chrono::milliseconds default_settle_time{2000};
    // How long scan() waits for a device's report to begin.
    static constexpr std::chrono::milliseconds scan_answer_start{306};

    Controller();  // closed
    // Opens at once (see open()).
    explicit Controller(const std::string& port, int device_number = 1,
                        std::chrono::milliseconds timeout = default_timeout);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Opens the line at 19200 8N1. The port is a local device, or a serial device server on the
    // network: tcp://host:port (raw TCP; the server holds the line settings) or
    // rfc2217://host:port (the settings are asked for); IPv6 goes in brackets, [::1]. Connecting
    // takes at most the timeout. Throws port_open_failed, or invalid_argument for a device
    // number outside 1 to 16 or a timeout of 0. Opening again after port_lost works once the
    // port is back.
    void open(const std::string& port, int device_number = 1, std::chrono::milliseconds timeout = default_timeout);
    // The same port, device number and timeout as the last open().
    void reopen();
    void close() noexcept;
    bool is_open() const;

    // Which device number the commands go to (1 to 16).
    void use_device(int device_number);
    int device() const;
    // The longest wait for the whole answer, counted from the end of sending (the write itself is
    // bounded by it too). A command that cannot be answered in time is refused before anything
    // is sent (invalid_argument, naming the shortest timeout that works): the command and its
    // answer take (command bytes + answer bytes) x 10 / 19200 s on the wire, rounded up to whole
    // ms, e.g. 7 ms for a setting (11 + 1 bytes) and 445 ms for a read (11 + 843 bytes).
    void set_timeout(std::chrono::milliseconds timeout);
    std::chrono::milliseconds timeout() const;
    // How long the line must stay quiet before it is trusted again after a failed exchange; the
    // next command waits for it and discards whatever arrives meanwhile. Shared by every handle
    // on the line. 0 to 600000 ms.
    void set_settle_time(std::chrono::milliseconds settle);
    std::chrono::milliseconds settle_time() const;
    // Whether the line echoes (automatic by default). The echo of a command is never its answer;
    // an echo that differs from what was sent (another device talking, or noise) fails the command
    // as malformed, its fate unknown, and the line settles as after noise. Set on to have the echo
    // required whole before every answer (an adapter that delivers in bursts can hold an echo's
    // head apart from the rest for longer than automatic waits), off for a line that never
    // echoes. Shared by every handle on the line.
    void set_echo(Echo echo);
    Echo echo() const;

    // Another handle on this same open line, for the controller with device_number: several
    // controllers on one RS-485 line, each served from its own thread. The handles share the
    // port, one exchange at a time across all of them, and the settle state; each has its own
    // device number, timeout and watch. The port closes when the last handle on it is closed or
    // destroyed. Throws closed when this handle is not open.
    Controller for_device(int device_number);

    Configuration read_config();
    // A configuration read that costs little when nobody answers: it gives up (timeout) when the
    // report has not begun scan_answer_start after sending, and since a controller that is there
    // begins within that time, a silence leaves the line trusted (no settle time after it). For
    // finding out whether a controller that stopped answering is back.
    Configuration probe();
    void set_output(int channel, bool on);
    void set_current(int channel, int milliamps);
    void set_max_current(int channel, int milliamps);
    // Has the controller measure the channel's maximum; returns the measured mA.
    int auto_max_current(int channel);
    void set_trigger(int channel, const Trigger& trigger);
    // Reads the channel, changes what is given, sends all seven entries; returns what was sent.
    Trigger update_trigger(int channel, const TriggerChange& change);
    void boost_on(int channel, int percent);
    void boost_off(int channel);
    // Gives the controller a new device number; later commands go to the new number.
    void set_device_number(int new_number);
    // The device numbers 1 to 16 that answer a configuration read on this line with a report
    // naming themselves. A number whose report has not begun scan_answer_start after sending
    // (the read's 6 ms on the wire and 300 ms for the controller to begin) is taken as absent;
    // one that has begun gets the timeout for the whole report (445 ms on the wire). One
    // controller on the line takes about 2 s.
    std::vector<int> scan();
    // The same, telling on_answer of each number as it answers (called while the line is held:
    // it must not use this controller).
    std::vector<int> scan(const std::function<void(int device_number)>& on_answer);

    // read_config() as JSON.
    std::string dump();
    // Checks the whole document first, then per channel listed: maximum current, current,
    // output, trigger and timing, boost. Returns the number of channels applied. A failure part
    // way throws ApplyError, saying which channels were applied and which step failed.
    int apply(const std::string& json);
    // The same for a document already checked by parse_json (or its equal).
    int apply(const Recipe& recipe);
    // What apply(json) would send to this handle's device, sending nothing (needs no open port).
    std::vector<PlannedCommand> apply_dry_run(const std::string& json) const;

    // One configuration read compared with the one before; the first read reports the lamps and
    // channels that are already faulty. Each Watch keeps its own before; this is the handle's.
    std::vector<Event> poll_changes();
    // The same, giving at most `at_most` events: the rest are kept for the next call, which
    // returns them without a read. open() and reopen() start afresh.
    std::vector<Event> poll_changes(std::size_t at_most);
    // Reads every interval and calls on_event for each change until it returns false, stop_watch()
    // is called, or an error is thrown.
    void watch(std::chrono::milliseconds interval, const std::function<bool(const Event&)>& on_event);
    // The same as a range: for (const orvex::Event& e : controller.watch(1s)) ...
    Watch watch(std::chrono::milliseconds interval);
    // Ends every running watch of this handle (from another thread, or from a callback); close()
    // does too. A watch waiting for its turn on the line (other handles' exchanges queued on it)
    // ends at once; one in the middle of its exchange, when that exchange ends. With none running, the next watch to begin ends at once, so that a stop given
    // just before a watch starts is not lost; the one after that runs.
    void stop_watch();

    // Every frame sent and every answer received ("TX"/"RX"), for tracing. The trace runs inside
    // the call that makes the exchange, while the line is held: a call to a controller from it
    // throws invalid_argument at once instead of waiting for itself (close() from it only ends the
    // watches). Keep the bytes and act on them once the call has returned.
    using Trace = std::function<void(const char* direction, const std::vector<uint8_t>& bytes)>;
    void set_trace(Trace trace);

private:
    friend class Watch;
    struct Impl;
    explicit Controller(std::unique_ptr<Impl> pImpl);
    std::unique_ptr<Impl> m_pImpl;
};

// Input range over the events of a watch; ends when stop() or stop_watch() is called, or the
// handle is closed. Its first read reports the lamps and channels already faulty, whatever an
// earlier watch or poll saw; each later read is compared with its own last one.
class Watch {
public:
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Event;
        using difference_type = std::ptrdiff_t;
        using pointer = const Event*;
        using reference = const Event&;

        iterator() = default;
        reference operator*() const { return m_pWatch->m_current; }
        pointer operator->() const { return &m_pWatch->m_current; }
        iterator& operator++();
        void operator++(int) { ++*this; }
        bool operator==(const iterator& other) const { return m_pWatch == other.m_pWatch; }

    private:
        friend class Watch;
        explicit iterator(Watch* pWatch) : m_pWatch(pWatch) {}
        Watch* m_pWatch = nullptr;
    };

    iterator begin();
    iterator end() { return iterator(); }
    // The next event, waiting for it as the range does; empty once the watch has ended. For
    // callers that take one event at a time (the C interface).
    std::optional<Event> next();
    // Ends this watch alone, from any thread; one not begun yet ends as soon as it is.
    void stop();

    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

private:
    friend class Controller;
    Watch(Controller& controller, std::chrono::milliseconds interval);
    bool Next();
    bool Stopped();
    void Leave();

    Controller& m_controller;
    std::chrono::milliseconds m_interval;
    bool m_bRunning = false;                // counted among the handle's running watches
    uint64_t m_nGeneration = 0;             // the handle's stop count when this watch began
    bool m_bStopped = false;                // stop() was called (under the handle's watch lock)
    std::unique_ptr<CChangeFeed> m_pFeed;   // this watch's last read and the events still to give
    Event m_current;
    bool m_bStarted = false;
};

} // namespace orvex
