/* liborvex: the sixteen-channel light-source controller from any language.
 *
 * Pure C, cdecl. A controller handle is opaque; every function returns an int: 0 (or, where a
 * function says so, a count) for success, a negative ORVEX_E_* code for failure. After a failure,
 * orvex_last_error() gives the message and orvex_last_error_info() the code and the channel of a
 * refusal; both are kept per handle and per calling thread. Failures without a handle (a null
 * handle, orvex_new, orvex_list_ports) are kept per thread and read with a null handle.
 *
 * Every value is checked against its field on the wire before anything is sent: channel 1 to 16,
 * device number 1 to 16, 16-bit values 0 to 65535, frequency 0 to 255, flags 0 or 1. A value
 * that fits goes out exactly as given.
 *
 * The layout rule of every 1.x release: a struct begins with `size` and only ever grows at its end;
 * no struct holds another by value. The caller sets `size` to sizeof(the struct) as its own copy of
 * this header declares it; the library accepts any size from the struct's 1.0 size up and reads or
 * fills only what that size holds (members a newer caller has and this library does not know are
 * zeroed on output and must be zero on input). An array of structs is walked with the size set in
 * its first element. Members marked "after 1.0" were appended later: a 1.0 caller never sees them.
 *
 * A handle is a token, not an address: a call with a freed handle fails with ORVEX_E_ARG, and
 * orvex_free is safe while other threads are inside calls on the handle.
 *
 * Calls on one handle from several threads run one exchange at a time. */
#ifndef ORVEX_H
#define ORVEX_H

#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32
#define ORVEX_CALL __cdecl
#ifdef ORVEX_BUILDING_LIBRARY
#define ORVEX_API __declspec(dllexport)
#else
#define ORVEX_API __declspec(dllimport)
#endif
#else
#define ORVEX_CALL
#define ORVEX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The ABI's major version: liborvex.so.1, orvex.dll of the 1.x releases. */
#define ORVEX_ABI_MAJOR 1

/* Result codes. */
#define ORVEX_OK 0
#define ORVEX_E_ARG (-1)        /* invalid argument: null pointer or handle, value outside its field, malformed JSON */
#define ORVEX_E_CLOSED (-2)     /* the handle is not open */
#define ORVEX_E_OPEN (-3)       /* the port cannot be opened */
#define ORVEX_E_LOST (-4)       /* the port went away or a write failed; orvex_open again once it is back */
#define ORVEX_E_TIMEOUT (-5)    /* no answer within the timeout */
#define ORVEX_E_MALFORMED (-6)  /* bytes came, but no answer of the kind the command expects */
#define ORVEX_E_REFUSED (-7)    /* the controller refused the command (0x84) */
#define ORVEX_E_BUFFER (-8)     /* the caller's buffer is too small */
#define ORVEX_E_SYSTEM (-9)     /* another failure of the operating system or of memory */

/* Sizes that always suffice. */
#define ORVEX_CHANNELS 16
#define ORVEX_DUMP_MAX 16384    /* orvex_dump_json */
#define ORVEX_MESSAGE_MAX 512   /* orvex_last_error */

/* Lamp states. */
#define ORVEX_LAMP_NORMAL 0
#define ORVEX_LAMP_OPEN 1
#define ORVEX_LAMP_SHORT 2

/* Bits of orvex_channel.known: the groups the controller reported. */
#define ORVEX_KNOWN_OUTPUT 0x1
#define ORVEX_KNOWN_CURRENT 0x2
#define ORVEX_KNOWN_TRIGGER 0x4
#define ORVEX_KNOWN_BOOST 0x8

typedef struct orvex_controller orvex_controller;

/* The trigger and timing command: all seven entries always go out together. */
typedef struct orvex_trigger {
    uint32_t size;
    int32_t on;              /* 0 or 1 */
    int32_t external;        /* source: 0 internal, 1 external */
    int32_t frequency_hz;    /* internal trigger frequency, 0 to 255 */
    int32_t edge;            /* mode: 0 level, 1 edge */
    int32_t low_or_falling;  /* polarity: 0 high level / rising edge, 1 low level / falling edge */
    int32_t delay;           /* 0 to 65535 */
    int32_t delay_ms;        /* unit of delay: 0 microseconds, 1 milliseconds */
    int32_t duration;        /* 0 to 65535 */
    int32_t duration_ms;     /* unit of duration */
} orvex_trigger;

/* Bits for orvex_update_trigger: which members of the given trigger to send. */
#define ORVEX_TRIGGER_ON 0x001
#define ORVEX_TRIGGER_EXTERNAL 0x002
#define ORVEX_TRIGGER_FREQUENCY 0x004
#define ORVEX_TRIGGER_EDGE 0x008
#define ORVEX_TRIGGER_LOW_OR_FALLING 0x010
#define ORVEX_TRIGGER_DELAY 0x020
#define ORVEX_TRIGGER_DELAY_MS 0x040
#define ORVEX_TRIGGER_DURATION 0x080
#define ORVEX_TRIGGER_DURATION_MS 0x100

/* One channel as reported; a group not known holds the defaults. The trigger members are those
   of orvex_trigger (orvex_channel_trigger copies them into one). */
typedef struct orvex_channel {
    uint32_t size;
    int32_t channel;           /* 1 to 16 */
    int32_t known;             /* ORVEX_KNOWN_* bits */
    int32_t lamp;              /* ORVEX_LAMP_* */
    int32_t output_on;
    int32_t current_ma;
    int32_t max_current_ma;
    int32_t max_current_auto;  /* 1 when the controller measured it */
    int32_t trigger_on;
    int32_t trigger_external;
    int32_t trigger_frequency_hz;
    int32_t trigger_edge;
    int32_t trigger_low_or_falling;
    int32_t trigger_delay;
    int32_t trigger_delay_ms;
    int32_t trigger_duration;
    int32_t trigger_duration_ms;
    int32_t boost_on;
    int32_t boost_percent;
    /* After 1.0. */
    int32_t channel_fault;     /* 1 when the report carried a channel-fault entry for this channel */
} orvex_channel;

/* What a configuration read reports besides the channels. */
typedef struct orvex_config {
    uint32_t size;
    int32_t device_number;
} orvex_config;

/* Watch events. */
#define ORVEX_EVENT_LAMP_FAULT 1   /* a lamp went open or short (new_value: ORVEX_LAMP_*) */
#define ORVEX_EVENT_LAMP_NORMAL 2  /* a lamp is normal again */
#define ORVEX_EVENT_CHANGED 3      /* a value changed (field, old_value, new_value) */
#define ORVEX_EVENT_CHANNEL_FAULT 4          /* the controller reports a fault on the channel (new_value 1) */
#define ORVEX_EVENT_CHANNEL_FAULT_CLEARED 5  /* it no longer does (new_value 0) */

/* Fields of an event. */
#define ORVEX_FIELD_LAMP 0
#define ORVEX_FIELD_OUTPUT 1
#define ORVEX_FIELD_CURRENT 2
#define ORVEX_FIELD_MAX_CURRENT 3
#define ORVEX_FIELD_MAX_CURRENT_AUTO 4
#define ORVEX_FIELD_TRIGGER 5
#define ORVEX_FIELD_SOURCE 6
#define ORVEX_FIELD_FREQUENCY 7
#define ORVEX_FIELD_MODE 8
#define ORVEX_FIELD_POLARITY 9
#define ORVEX_FIELD_DELAY 10
#define ORVEX_FIELD_DELAY_UNIT 11
#define ORVEX_FIELD_DURATION 12
#define ORVEX_FIELD_DURATION_UNIT 13
#define ORVEX_FIELD_BOOST 14
#define ORVEX_FIELD_BOOST_PERCENT 15
#define ORVEX_FIELD_KNOWN 16
#define ORVEX_FIELD_DEVICE_NUMBER 17
#define ORVEX_FIELD_CHANNEL_FAULT 18

typedef struct orvex_event {
    uint32_t size;
    int32_t kind;       /* ORVEX_EVENT_* */
    int32_t channel;    /* 1 to 16; 0 for the device number */
    int32_t field;      /* ORVEX_FIELD_* */
    int32_t old_value;
    int32_t new_value;
} orvex_event;

/* A snapshot of the machine's serial ports (orvex_list_ports). */
typedef struct orvex_port_list orvex_port_list;

/* Why a port did not open (orvex_error_info.detail after ORVEX_E_OPEN); the message says it in
   words, naming the group to join or the process that holds the port. */
#define ORVEX_OPEN_UNKNOWN 0
#define ORVEX_OPEN_MISSING 1      /* no such port (Windows: file not found) */
#define ORVEX_OPEN_NOT_SERIAL 2   /* something else is there: a directory, /dev/null, a file */
#define ORVEX_OPEN_PERMISSION 3   /* this user may not open it */
#define ORVEX_OPEN_BUSY 4         /* another program holds it (Windows: access denied) */

typedef struct orvex_error_info {
    uint32_t size;
    int32_t code;       /* ORVEX_E_* of the last failure, 0 if none */
    int32_t channel;    /* ORVEX_E_REFUSED: channel byte of the refused command */
    /* After 1.0: a failed orvex_apply_json. */
    uint32_t applied_channels;  /* bit n - 1 set for each channel n the apply had changed completely */
    int32_t failed_step;        /* ORVEX_STEP_* of the command that failed; 0 when the failure was no apply step */
    int32_t failed_channel;     /* the channel of that command */
    /* After 1.0: a port that did not open (ORVEX_E_OPEN). */
    int32_t detail;             /* ORVEX_OPEN_*; otherwise 0 */
    int32_t holder_pid;         /* ORVEX_OPEN_BUSY: the process holding the port, 0 when the system does not say */
} orvex_error_info;

/* The steps of an apply, per channel, in the order they are sent. */
#define ORVEX_STEP_MAX_CURRENT 1
#define ORVEX_STEP_CURRENT 2
#define ORVEX_STEP_OUTPUT 3
#define ORVEX_STEP_TRIGGER 4
#define ORVEX_STEP_BOOST 5

/* Every frame a handle sends ("TX") and every answer it receives ("RX"), called on the thread
   making the call, inside it. */
typedef void(ORVEX_CALL* orvex_trace_fn)(const char* direction, const uint8_t* bytes, size_t length, void* user);

/* Returns 0 to go on watching, anything else to stop. */
typedef int(ORVEX_CALL* orvex_watch_fn)(const orvex_event* event, void* user);

/* How each function below is described:
 *
 *   Parameters   the range of every value; a value outside it fails with ORVEX_E_ARG and sends nothing.
 *   Returns      0 (or a count where the function says so) or a negative ORVEX_E_* code. "The command
 *                results" are those of every call that speaks with the controller:
 *                  ORVEX_E_ARG       a value outside its field, a null pointer, a freed handle, a
 *                                    timeout too short for the command's answer, or a call from inside
 *                                    a trace callback; nothing was sent
 *                  ORVEX_E_CLOSED    the handle is not open
 *                  ORVEX_E_LOST      the port went away or a write failed
 *                  ORVEX_E_TIMEOUT   no whole answer within the timeout, or the command could not be
 *                                    written within it
 *                  ORVEX_E_MALFORMED bytes came, but not the answer the command expects (a setting
 *                                    that fails so may or may not have been taken)
 *                  ORVEX_E_REFUSED   the controller refused (0x84): orvex_last_error_info gives the channel
 *   Threads      which thread may call. Unless a function says otherwise: any thread, and calls on one
 *                handle, and on the handles of one line (orvex_for_device), run one exchange at a time.
 *   Since        the release that added the function. */

/* The library's version, "MAJOR.MINOR.PATCH".
 * Returns static text, never null. Threads: any. Since 1.0.0. */
ORVEX_API const char* ORVEX_CALL orvex_version(void);
/* A short name for a result code: "ok", "invalid_argument", "timeout", "port_lost", ... and "unknown"
 * for a code the library does not know.
 * Returns static text, never null. Threads: any. Since 1.0.0. */
ORVEX_API const char* ORVEX_CALL orvex_error_name(int code);

/* Handles. */

/* Makes a handle, not open yet, with a timeout and a settle time of 2000 ms.
 * handle: where the handle goes (not null).
 * Returns 0; ORVEX_E_ARG for a null place; ORVEX_E_SYSTEM when no handle can be made (read the
 * message with a null handle). Threads: any. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_new(orvex_controller** handle);
/* Closes an open handle, ends its watches and frees it; a null handle is ignored. A call that
 * another thread is making on the handle at that moment finishes (within its timeout), and the port
 * is closed when it has; later calls with the handle fail with ORVEX_E_ARG.
 * Returns 0; ORVEX_E_ARG for a handle freed already. Threads: any, also while other threads are
 * inside calls on the handle. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_free(orvex_controller* handle);
/* Opens the line (19200 8N1) to the controller with a device number; an open handle closes its
 * line first.
 * port: a local port (COM3, /dev/ttyUSB0) or a serial device server, "tcp://host:port" (raw TCP)
 *       or "rfc2217://host:port" (Telnet with the COM-port option). device_number: 1 to 16.
 * timeout_ms: 1 to 600000, the longest wait for each answer from now on; connecting to a device
 *       server takes at most this long.
 * Returns 0; ORVEX_E_ARG; ORVEX_E_OPEN with orvex_error_info.detail (ORVEX_OPEN_*) and a message
 * saying why. Threads: see above. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_open(orvex_controller* handle, const char* port, int32_t device_number,
                                    uint32_t timeout_ms);
/* Closes the line and ends the handle's watches; the handle may be opened again. A line shared with
 * other handles (orvex_for_device) stays open for them.
 * Returns 0; ORVEX_E_ARG for a freed handle. Threads: see above. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_close(orvex_controller* handle);
/* Sends the handle's later commands to another device number on the same line; sends nothing.
 * device_number: 1 to 16.
 * Returns 0; ORVEX_E_ARG; ORVEX_E_CLOSED. Threads: see above. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_use_device(orvex_controller* handle, int32_t device_number);
/* The longest wait for the whole answer, from the end of sending; a command whose answer cannot
 * arrive in that time is refused before it is sent (ORVEX_E_ARG, naming the shortest that works).
 * timeout_ms: 1 to 600000; 2000 by default.
 * Returns 0; ORVEX_E_ARG; ORVEX_E_CLOSED. Threads: see above. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_set_timeout(orvex_controller* handle, uint32_t timeout_ms);
/* How long the line must stay quiet, after a timeout, noise or a malformed answer, before the
 * next command goes out (whatever arrives meanwhile is discarded); shared by the handles of a line.
 * settle_ms: 0 to 600000; 2000 by default.
 * Returns 0; ORVEX_E_ARG; ORVEX_E_CLOSED. Threads: see above. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_set_settle_time(orvex_controller* handle, uint32_t settle_ms);
/* Whether the line echoes what it sends, as a two-wire RS-485 adapter hears its own transmission.
 * The echo of a command is never taken for its answer; an echo that differs from what was sent
 * (another device talking, or noise) fails the command with ORVEX_E_MALFORMED, whether it was
 * taken not known, and the line settles as after noise. Shared by the handles of a line; may be
 * set before orvex_open, and holds for later opens.
 * echo: ORVEX_ECHO_AUTO (the default): a byte-for-byte copy of the command is dropped before the
 *   answer is looked for; the line is known to echo from its first whole copy, and not to from
 *   its first answer with none before it, until it is opened again. ORVEX_ECHO_ON: the whole echo
 *   is required before every answer (for an adapter that delivers in bursts, which can hand on an
 *   echo's first byte apart from the rest for longer than the automatic mode waits, 1 ms past the
 *   command's wire time). ORVEX_ECHO_OFF: the line never echoes.
 * Returns 0; ORVEX_E_ARG (another value). Threads: see above. Since 1.0.0. */
#define ORVEX_ECHO_AUTO 0
#define ORVEX_ECHO_ON 1
#define ORVEX_ECHO_OFF 2
ORVEX_API int ORVEX_CALL orvex_set_echo(orvex_controller* handle, int32_t echo);
/* A new handle on the same open line for another device number: several controllers on one
 * RS-485 line, each served from its own thread, one exchange at a time across them. Each handle
 * has its own device number, timeout and watch and is freed on its own; the port closes with the
 * last of them.
 * device_number: 1 to 16. other: where the new handle goes (not null).
 * Returns 0; ORVEX_E_ARG; ORVEX_E_CLOSED; ORVEX_E_SYSTEM. Threads: see above. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_for_device(orvex_controller* handle, int32_t device_number, orvex_controller** other);
/* Traces the handle's frames through fn (null: no tracing): "TX" for each frame sent, "RX" for
 * each answer. fn runs inside the call that makes the exchange, on its thread, while the line is
 * held: a call to any orvex controller from fn fails at once with ORVEX_E_ARG (never waits for
 * itself); orvex_close from fn only ends the watches. Keep the bytes and act on them once the call
 * has returned. user is handed to fn as it is.
 * Returns 0; ORVEX_E_ARG for a freed handle. Threads: see above. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_set_trace(orvex_controller* handle, orvex_trace_fn fn, void* user);

/* Commands. Each sends one command (or a read before it, where it says so) and returns once the
 * controller has answered; an accepted command returns 0. */

/* Reads the configuration: fills config (may be null) and the 16 channels.
 * channels: count at least ORVEX_CHANNELS; element n - 1 holds channel n, walked with
 * channels[0].size.
 * Returns 0; the command results; ORVEX_E_BUFFER for a count below 16. Threads: see above.
 * Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_read_config(orvex_controller* handle, orvex_config* config, orvex_channel* channels,
                                           size_t count);
/* The trigger members of a channel as an orvex_trigger (its size set by the caller); sends nothing.
 * Returns 0; ORVEX_E_ARG for a null pointer or a size below 1.0's. Threads: any. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_channel_trigger(const orvex_channel* channel, orvex_trigger* trigger);
/* Switches a channel's output. channel: 1 to 16. on: 0 or 1.
 * Returns 0; the command results. Threads: see above. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_set_output(orvex_controller* handle, int32_t channel, int32_t on);
/* Sets a channel's drive current. channel: 1 to 16. milliamps: 0 to 65535; one above the channel's
 * maximum is refused by the controller (ORVEX_E_REFUSED).
 * Returns 0; the command results. Threads: see above. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_set_current(orvex_controller* handle, int32_t channel, int32_t milliamps);
/* Sets a channel's maximum current. channel: 1 to 16. milliamps: 0 to 65535.
 * Returns 0; the command results. Threads: see above. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_set_max_current(orvex_controller* handle, int32_t channel, int32_t milliamps);
/* Lets the controller measure a channel's maximum current. channel: 1 to 16. measured_ma (not
 * null): receives the maximum it measured, in mA.
 * Returns 0; the command results. Threads: see above. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_auto_max_current(orvex_controller* handle, int32_t channel, int32_t* measured_ma);
/* Sends a channel's trigger and timing, all seven entries. channel: 1 to 16. trigger: its size
 * set, each member in the range orvex_trigger gives.
 * Returns 0; the command results. Threads: see above. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_set_trigger(orvex_controller* handle, int32_t channel, const orvex_trigger* trigger);
/* Reads the channel, takes the members named by `fields` (ORVEX_TRIGGER_* bits) from `trigger`,
 * sends all seven entries; `sent` (may be null, size set by the caller) receives what went out.
 * channel: 1 to 16.
 * Returns 0; the command results. Threads: see above. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_update_trigger(orvex_controller* handle, int32_t channel, const orvex_trigger* trigger,
                                              uint32_t fields, orvex_trigger* sent);
/* Switches brightness boost on. channel: 1 to 16. percent: 0 to 65535.
 * Returns 0; the command results. Threads: see above. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_boost_on(orvex_controller* handle, int32_t channel, int32_t percent);
/* Switches brightness boost off. channel: 1 to 16.
 * Returns 0; the command results. Threads: see above. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_boost_off(orvex_controller* handle, int32_t channel);
/* Gives the controller a new device number; later commands of this handle go to the new number.
 * new_number: 1 to 16.
 * Returns 0; the command results. Threads: see above. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_set_device_number(orvex_controller* handle, int32_t new_number);
/* Asks the device numbers 1 to 16 in turn (about 5 s for one controller on a line) and writes those
 * that answered to numbers. capacity: at least 16.
 * Returns the count of device numbers that answered (0 to 16); ORVEX_E_BUFFER for a capacity below
 * 16 or null numbers; the command results. Threads: see above. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_scan(orvex_controller* handle, int32_t* numbers, size_t capacity);

/* Reads the configuration and gives it as JSON (orvexctl dump), whole and zero-terminated, in
 * buffer of `size` bytes (ORVEX_DUMP_MAX always suffices); `needed` (may be null) receives the
 * length with its terminating zero.
 * Returns 0; the command results; ORVEX_E_BUFFER when it does not fit (nothing written).
 * Threads: see above. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_dump_json(orvex_controller* handle, char* buffer, size_t size, size_t* needed);
/* Checks the whole document (orvexctl dump's format), then sends it; returns the number of channels
 * applied. A failure part way leaves the channels before it applied: orvex_last_error_info says
 * which, and the step that failed.
 * Returns the number of channels applied; ORVEX_E_ARG for a malformed document (nothing sent); the
 * command results. Threads: see above. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_apply_json(orvex_controller* handle, const char* json);
/* What orvex_apply_json would send, sending nothing: one line per command, "channel 3 current:
 * 64 06 ...\n" (its step, then its frame in hex). The buffer and `needed` as for orvex_dump_json.
 * Returns the number of commands; ORVEX_E_ARG for a malformed document; ORVEX_E_BUFFER when the
 * plan does not fit. Threads: see above. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_apply_json_dry_run(orvex_controller* handle, const char* json, char* buffer, size_t size,
                                                  size_t* needed);

/* Watching. Each watch compares with its own last read, the polls with theirs: the first read of
 * each reports the lamps and channels already faulty, and none takes another's changes. Lamp faults
 * of a read come before its other events. */

/* Makes one configuration read and writes the events to events (walked with events[0].size);
 * what does not fit is kept for the next call, which then returns it without a read.
 * capacity: at least 1.
 * Returns the number of events written; ORVEX_E_BUFFER for no room; the command results.
 * Threads: see above. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_watch_poll(orvex_controller* handle, orvex_event* events, size_t capacity);
/* Reads every interval_ms and calls fn per event (on the calling thread, user handed to it) until
 * fn returns non-zero or orvex_watch_stop is called, or a read fails.
 * Returns 0 when stopped; a failed read's code. Threads: see above; other calls on the handle take
 * their turn between its reads. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_watch(orvex_controller* handle, uint32_t interval_ms, orvex_watch_fn fn, void* user);
/* Ends every watch of the handle; with none running, the next one to begin ends at once. A stop
 * wins over events of a read not given yet; orvex_close ends the watches too.
 * Returns 0; ORVEX_E_ARG for a freed handle. Threads: any, also while a watch runs. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_watch_stop(orvex_controller* handle);

/* A watch taken one event at a time, for a caller that iterates rather than takes a callback. */
typedef struct orvex_watcher orvex_watcher;
/* Begins a watch of the handle that reads every interval_ms; nothing is read yet.
 * Returns 0; ORVEX_E_ARG; ORVEX_E_SYSTEM. Threads: see above. Since 1.0.0 (after the 1.0 ABI). */
ORVEX_API int ORVEX_CALL orvex_watcher_new(orvex_controller* handle, uint32_t interval_ms, orvex_watcher** watcher);
/* Waits for the watcher's next event: *event filled (its size set by the caller).
 * Returns 1 with an event; 0 once the watcher is stopped; a failed read's code (a later call reads
 * again after the interval). Threads: see above. Since 1.0.0 (after the 1.0 ABI). */
ORVEX_API int ORVEX_CALL orvex_watcher_next(orvex_controller* handle, orvex_watcher* watcher, orvex_event* event);
/* Ends this watcher alone: a call waiting in orvex_watcher_next returns 0 at once, and one not
 * begun yet ends as soon as it is.
 * Returns 0; ORVEX_E_ARG for a watcher not of this handle. Threads: any. Since 1.0.0 (after the
 * 1.0 ABI). */
ORVEX_API int ORVEX_CALL orvex_watcher_stop(orvex_controller* handle, orvex_watcher* watcher);
/* Stops the watcher and frees it; the watchers of a handle go with it.
 * Returns 0; ORVEX_E_ARG for a watcher not of this handle. Threads: any. Since 1.0.0 (after the
 * 1.0 ABI). */
ORVEX_API int ORVEX_CALL orvex_watcher_free(orvex_controller* handle, orvex_watcher* watcher);

/* The serial ports of this machine, as a snapshot to free with orvex_free_port_list. Names have
 * whatever length the system gives (/dev/serial/by-id/... often runs past 80 characters). */

/* Takes the snapshot. list: where it goes (not null).
 * Returns how many ports there are; ORVEX_E_ARG; ORVEX_E_SYSTEM (read the message with a null
 * handle). Threads: any. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_list_ports(orvex_port_list** list);
/* Copies the name (COM3, /dev/ttyUSB0) of port `index` (0 to the count less one) whole,
 * zero-terminated, to buffer of `size` bytes; `needed` (may be null) receives its length with the
 * terminating zero.
 * Returns 0; ORVEX_E_ARG for an index outside the list; ORVEX_E_BUFFER when it does not fit
 * (nothing written). Threads: any. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_port_name(const orvex_port_list* list, size_t index, char* buffer, size_t size,
                                         size_t* needed);
/* The port's description, as orvex_port_name gives the name.
 * Returns as orvex_port_name. Threads: any. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_port_description(const orvex_port_list* list, size_t index, char* buffer, size_t size,
                                                size_t* needed);
/* Frees the snapshot; a null list is ignored.
 * Returns 0. Threads: any. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_free_port_list(orvex_port_list* list);

/* The last failure. Both are kept per handle and per calling thread; neither changes them. */

/* The message of this thread's last failure on the handle (or without a handle, for null), in
 * buffer of `size` bytes (ORVEX_MESSAGE_MAX always suffices).
 * Returns 0; ORVEX_E_BUFFER when it did not fit (what fits is written, zero-terminated) or for no
 * buffer. Threads: any; each thread reads its own. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_last_error(const orvex_controller* handle, char* buffer, size_t size);
/* The code, the refused channel, a failed apply's channels and step, and a failed open's detail
 * of this thread's last failure on the handle (or without a handle, for null); info's size set by
 * the caller.
 * Returns 0; ORVEX_E_ARG for a null info or a size below 1.0's. Threads: any; each thread reads its
 * own. Since 1.0.0. */
ORVEX_API int ORVEX_CALL orvex_last_error_info(const orvex_controller* handle, orvex_error_info* info);

#ifdef __cplusplus
}
#endif

#endif
