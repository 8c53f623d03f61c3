/* A program built against orvex.h as it stood at 1.0, run against today's library: its structs
 * are smaller than the library's, and the library must read and fill only what they hold, walk
 * its arrays with its element size, and never write past them.
 *
 *   orvex_old_caller PORT        (orvex-sim with --lamp 3=open --lamp 9=short behind it)
 *
 * Exits 0 when every check passed. */
#include "orvex.h"

#include <stdio.h>
#include <string.h>

/* Not zero, so a library that clears memory past the caller's struct is caught as well. The bytes
   are compared as unsigned char: in a signed char 0xA5 would read back as -91 and never equal this
   constant. */
#define GUARD 0xA5

static int failures = 0;

/* Counts a failure and goes on, so one run reports all the checks that fail; main turns the count
   into its exit code. */
static void check(int ok, const char* what)
{
    if (!ok) {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

/* Returns 1 when all n bytes still hold GUARD, which needs the memset over the whole wrapper
   before the library call under test. */
static int untouched(const unsigned char* p, size_t n)
{
    size_t i;
    for (i = 0; i < n; ++i)
        if (p[i] != GUARD)
            return 0;
    return 1;
}

int main(int argc, char** argv)
{
    orvex_controller* h = NULL;
    /* The guard is an array of bytes, which needs no alignment, so it starts right behind the
       struct and the first byte written too far lands in it. The wrappers below work the same way. */
    struct {
        orvex_config config;
        unsigned char guard[64];
    } config;
    struct {
        orvex_channel channels[ORVEX_CHANNELS];
        unsigned char guard[64];
    } read;
    struct {
        orvex_event events[2];
        unsigned char guard[64];
    } poll;
    struct {
        orvex_error_info info;
        unsigned char guard[64];
    } info;
    struct {
        orvex_trigger trigger;
        unsigned char guard[64];
    } sent;
    orvex_trigger wanted;
    char message[ORVEX_MESSAGE_MAX];
    int i, n;

    if (argc < 2) {
        fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    printf("1.0 sizes: channel %u, config %u, event %u, trigger %u, error info %u\n", (unsigned)sizeof(orvex_channel),
           (unsigned)sizeof(orvex_config), (unsigned)sizeof(orvex_event), (unsigned)sizeof(orvex_trigger),
           (unsigned)sizeof(orvex_error_info));
    check(orvex_new(&h) == ORVEX_OK, "new");
    /* Without an open controller the later checks mean nothing, so this failure ends the run
       instead of being counted. */
    if (orvex_open(h, argv[1], 1, 2000) != ORVEX_OK) {
        orvex_last_error(h, message, sizeof message);
        printf("FAILED: open: %s\n", message);
        return 1;
    }

    memset(&config, GUARD, sizeof config);
    /* Set after the memset, which would otherwise overwrite the size the library goes by. */
    config.config.size = sizeof config.config;
    memset(&read, GUARD, sizeof read);
    /* Set in element 0 alone: it is the step for the whole array. The other elements still hold
       the guard pattern, so the size check in the loop shows that the library filled them in. */
    read.channels[0].size = sizeof read.channels[0];
    n = orvex_read_config(h, &config.config, read.channels, ORVEX_CHANNELS);
    /* Fetched before the check, so that a failed read prints the library's own reason. */
    orvex_last_error(h, message, sizeof message);
    check(n == ORVEX_OK, message);
    check(config.config.device_number == 1, "device number");
    check(untouched(config.guard, sizeof config.guard), "nothing written past orvex_config");
    for (i = 0; i < ORVEX_CHANNELS; ++i) {
        char what[64];
        sprintf(what, "channel %d at element %d", (int)read.channels[i].channel, i);
        /* A library stepping by its own larger struct would miss element 1 already, and channel 2
           would not be found there. */
        check(read.channels[i].channel == i + 1, what);
        check(read.channels[i].size == sizeof(orvex_channel), "each element keeps the caller's size");
        check(read.channels[i].trigger_frequency_hz == 50 && read.channels[i].boost_percent == 100,
              "defaults in their places");
    }
    check(read.channels[2].lamp == ORVEX_LAMP_OPEN && read.channels[8].lamp == ORVEX_LAMP_SHORT, "lamps");
    check(untouched(read.guard, sizeof read.guard), "nothing written past the 16 channels");

    /* Two events fit; the third (none here) would wait. Lamp faults of channels 3 and 9. */
    memset(&poll, GUARD, sizeof poll);
    poll.events[0].size = sizeof poll.events[0];
    n = orvex_watch_poll(h, poll.events, 2);
    check(n == 2, "two events");
    check(poll.events[0].kind == ORVEX_EVENT_LAMP_FAULT && poll.events[0].channel == 3, "first event");
    check(poll.events[1].kind == ORVEX_EVENT_LAMP_FAULT && poll.events[1].channel == 9, "second event");
    check(untouched(poll.guard, sizeof poll.guard), "nothing written past the events");

    /* Zeroed, not filled with the guard pattern: the library reads this struct, so the members not
       set below must be 0. */
    memset(&wanted, 0, sizeof wanted);
    wanted.size = sizeof wanted;
    wanted.frequency_hz = 150;
    wanted.delay = 20;
    wanted.duration = 100;
    check(orvex_set_trigger(h, 2, &wanted) == ORVEX_OK, "set trigger");
    memset(&sent, GUARD, sizeof sent);
    sent.trigger.size = sizeof sent.trigger;
    /* Of the members in wanted, the mask selects the delay alone. What comes back must show the
       new 30 beside the 150 Hz set before. */
    wanted.delay = 30;
    check(orvex_update_trigger(h, 2, &wanted, ORVEX_TRIGGER_DELAY, &sent.trigger) == ORVEX_OK, "update trigger");
    check(sent.trigger.frequency_hz == 150 && sent.trigger.delay == 30, "what went out");
    check(untouched(sent.guard, sizeof sent.guard), "nothing written past the trigger");

    /* Refused on purpose: the error info read next has to carry this call's code. */
    check(orvex_set_output(h, 17, 1) == ORVEX_E_ARG, "channel 17");
    memset(&info, GUARD, sizeof info);
    info.info.size = sizeof info.info;
    check(orvex_last_error_info(h, &info.info) == ORVEX_OK && info.info.code == ORVEX_E_ARG, "error info");
    check(untouched(info.guard, sizeof info.guard), "nothing written past the error info");

    check(orvex_free(h) == ORVEX_OK, "free");
    /* The C interface test looks for "passed: 0 failure(s)" in this output, so the wording is part
       of what it checks. */
    printf("%s: %d failure(s)\n", failures ? "FAILED" : "passed", failures);
    return failures ? 1 : 0;
}
