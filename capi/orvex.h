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
 * Structs whose first member is `size` must have it set to sizeof(the struct) by the caller; the
 * library fills or reads only what that size holds, so the structs can grow in later versions.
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
#define ORVEX_E_REFUSED (-7)    /* the controller refused (0x84) or reported a channel fault */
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

/* One channel as reported; a group not known holds the defaults. */
typedef struct orvex_channel {
    int32_t channel;           /* 1 to 16 */
    int32_t known;             /* ORVEX_KNOWN_* bits */
    int32_t lamp;              /* ORVEX_LAMP_* */
    int32_t output_on;
    int32_t current_ma;
    int32_t max_current_ma;
    int32_t max_current_auto;  /* 1 when the controller measured it */
    orvex_trigger trigger;     /* its size is set by the library */
    int32_t boost_on;
    int32_t boost_percent;
} orvex_channel;

typedef struct orvex_config {
    uint32_t size;
    int32_t device_number;
    orvex_channel channels[ORVEX_CHANNELS];  /* element n - 1 holds channel n */
} orvex_config;

/* Watch events. */
#define ORVEX_EVENT_LAMP_FAULT 1   /* a lamp went open or short (new_value: ORVEX_LAMP_*) */
#define ORVEX_EVENT_LAMP_NORMAL 2  /* a lamp is normal again */
#define ORVEX_EVENT_CHANGED 3      /* a value changed (field, old_value, new_value) */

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

typedef struct orvex_event {
    uint32_t size;
    int32_t kind;       /* ORVEX_EVENT_* */
    int32_t channel;    /* 1 to 16; 0 for the device number */
    int32_t field;      /* ORVEX_FIELD_* */
    int32_t old_value;
    int32_t new_value;
} orvex_event;

typedef struct orvex_port_info {
    uint32_t size;
    char name[64];          /* what orvex_open takes: COM3, /dev/ttyUSB0 */
    char description[192];
} orvex_port_info;

typedef struct orvex_error_info {
    uint32_t size;
    int32_t code;       /* ORVEX_E_* of the last failure, 0 if none */
    int32_t channel;    /* ORVEX_E_REFUSED: channel byte of the refused command or fault entry */
} orvex_error_info;

/* Returns 0 to go on watching, anything else to stop. */
typedef int(ORVEX_CALL* orvex_watch_fn)(const orvex_event* event, void* user);

/* "MAJOR.MINOR.PATCH"; static text. */
ORVEX_API const char* ORVEX_CALL orvex_version(void);
/* A short name for a result code ("timeout", "port_lost", ...); static text. */
ORVEX_API const char* ORVEX_CALL orvex_error_name(int code);

/* Handles. orvex_free closes an open handle first; a null handle is ignored. orvex_open takes a
 * local port (COM3, /dev/ttyUSB0) or a serial device server: "tcp://host:port" (raw TCP) or
 * "rfc2217://host:port" (Telnet with the COM-port option); connecting takes at most timeout_ms. */
ORVEX_API int ORVEX_CALL orvex_new(orvex_controller** handle);
ORVEX_API int ORVEX_CALL orvex_free(orvex_controller* handle);
ORVEX_API int ORVEX_CALL orvex_open(orvex_controller* handle, const char* port, int32_t device_number,
                                    uint32_t timeout_ms);
ORVEX_API int ORVEX_CALL orvex_close(orvex_controller* handle);
ORVEX_API int ORVEX_CALL orvex_use_device(orvex_controller* handle, int32_t device_number);
ORVEX_API int ORVEX_CALL orvex_set_timeout(orvex_controller* handle, uint32_t timeout_ms);

/* Commands. */
ORVEX_API int ORVEX_CALL orvex_read_config(orvex_controller* handle, orvex_config* config);
ORVEX_API int ORVEX_CALL orvex_set_output(orvex_controller* handle, int32_t channel, int32_t on);
ORVEX_API int ORVEX_CALL orvex_set_current(orvex_controller* handle, int32_t channel, int32_t milliamps);
ORVEX_API int ORVEX_CALL orvex_set_max_current(orvex_controller* handle, int32_t channel, int32_t milliamps);
ORVEX_API int ORVEX_CALL orvex_auto_max_current(orvex_controller* handle, int32_t channel, int32_t* measured_ma);
ORVEX_API int ORVEX_CALL orvex_set_trigger(orvex_controller* handle, int32_t channel, const orvex_trigger* trigger);
/* Reads the channel, takes the members named by `fields` from `trigger`, sends all seven entries;
   `sent` (may be null, size set by the caller) receives what went out. */
ORVEX_API int ORVEX_CALL orvex_update_trigger(orvex_controller* handle, int32_t channel, const orvex_trigger* trigger,
                                              uint32_t fields, orvex_trigger* sent);
ORVEX_API int ORVEX_CALL orvex_boost_on(orvex_controller* handle, int32_t channel, int32_t percent);
ORVEX_API int ORVEX_CALL orvex_boost_off(orvex_controller* handle, int32_t channel);
/* Later commands of this handle go to the new number. */
ORVEX_API int ORVEX_CALL orvex_set_device_number(orvex_controller* handle, int32_t new_number);
/* Returns the count of device numbers that answered (0 to 16), written to numbers. */
ORVEX_API int ORVEX_CALL orvex_scan(orvex_controller* handle, int32_t* numbers, size_t capacity);

/* The configuration as JSON (orvexctl dump); `needed` (may be null) receives the length with its
   terminating zero. */
ORVEX_API int ORVEX_CALL orvex_dump_json(orvex_controller* handle, char* buffer, size_t size, size_t* needed);
/* Checks the whole document, then sends it; returns the number of channels applied. */
ORVEX_API int ORVEX_CALL orvex_apply_json(orvex_controller* handle, const char* json);

/* Watching. orvex_watch_poll makes one configuration read (the first one reports the lamps
   already faulty) and returns the number of events written; what does not fit is kept for the
   next call, which then returns it without a read. orvex_watch reads every interval_ms and calls
   fn per event until fn returns non-zero or orvex_watch_stop is called (returns 0), or a read
   fails (returns its code). */
ORVEX_API int ORVEX_CALL orvex_watch_poll(orvex_controller* handle, orvex_event* events, size_t capacity);
ORVEX_API int ORVEX_CALL orvex_watch(orvex_controller* handle, uint32_t interval_ms, orvex_watch_fn fn, void* user);
ORVEX_API int ORVEX_CALL orvex_watch_stop(orvex_controller* handle);

/* The serial ports of this machine; returns how many there are (all of them, even when more
   than capacity; only capacity are written). */
ORVEX_API int ORVEX_CALL orvex_list_ports(orvex_port_info* ports, size_t capacity);

/* The message of this thread's last failure on the handle (or without a handle, for null);
   ORVEX_E_BUFFER when it did not fit (what fits is written, zero-terminated). Neither changes
   the last error. */
ORVEX_API int ORVEX_CALL orvex_last_error(const orvex_controller* handle, char* buffer, size_t size);
ORVEX_API int ORVEX_CALL orvex_last_error_info(const orvex_controller* handle, orvex_error_info* info);

#ifdef __cplusplus
}
#endif

#endif
