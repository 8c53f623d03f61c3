/* A line program's use of the controller through liborvex: read what it holds, set a recipe on
 * channel 1, then watch for lamp faults.
 *
 *   orvex_recipe_watch PORT [POLLS]
 *
 * Exits 0 when POLLS reads (default 10, 200 ms apart) showed no lamp fault, 6 on the first lamp
 * fault (as orvexctl watch --until-fault does), 1 on any other failure. */
#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 199309L
#endif
#include "orvex.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
static void pause_ms(unsigned ms) { Sleep(ms); }
#else
#include <time.h>
static void pause_ms(unsigned ms)
{
    struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}
#endif

static const char* const LAMP_NAMES[] = {"normal", "open", "short"};
enum { LAMP_FAULT_STATUS = 6 }; /* orvexctl's status for a lamp fault */

static int fail(orvex_controller* h, const char* what, int code)
{
    char message[ORVEX_MESSAGE_MAX];
    orvex_last_error(h, message, sizeof message);
    fprintf(stderr, "%s failed: %s (%s)\n", what, message, orvex_error_name(code));
    orvex_free(h);
    return 1;
}

int main(int argc, char** argv)
{
    orvex_controller* h = NULL;
    orvex_config config;
    orvex_channel channels[ORVEX_CHANNELS];
    orvex_trigger trigger;
    orvex_event events[8];
    int polls = argc > 2 ? atoi(argv[2]) : 10;
    int rc, i, n;

    if (argc < 2) {
        fprintf(stderr, "usage: %s PORT [POLLS]\n", argv[0]);
        return 1;
    }
    /* Every struct says its size, so that a later library knows what this program holds. */
    memset(&config, 0, sizeof config);
    config.size = sizeof config;
    memset(channels, 0, sizeof channels);
    channels[0].size = sizeof channels[0]; /* an array is walked with its first element's size */
    memset(&trigger, 0, sizeof trigger);
    trigger.size = sizeof trigger;
    printf("liborvex %s\n", orvex_version());
    if ((rc = orvex_new(&h)) != ORVEX_OK)
        return fail(NULL, "orvex_new", rc);
    if ((rc = orvex_open(h, argv[1], 1, 2000)) != ORVEX_OK)
        return fail(h, "open", rc);

    if ((rc = orvex_read_config(h, &config, channels, ORVEX_CHANNELS)) != ORVEX_OK)
        return fail(h, "read", rc);
    printf("device %d\n", (int)config.device_number);
    for (i = 0; i < ORVEX_CHANNELS; ++i)
        printf("channel %d: lamp %s, current %d of %d mA\n", (int)channels[i].channel,
               LAMP_NAMES[channels[i].lamp], (int)channels[i].current_ma, (int)channels[i].max_current_ma);

    /* The recipe: maximum first, so that the current it bounds is taken. */
    trigger.on = 1;
    trigger.frequency_hz = 100;
    trigger.edge = 1;
    trigger.delay = 20;
    trigger.duration = 200;
    if ((rc = orvex_set_max_current(h, 1, 500)) != ORVEX_OK)
        return fail(h, "maximum current", rc);
    if ((rc = orvex_set_current(h, 1, 300)) != ORVEX_OK)
        return fail(h, "current", rc);
    if ((rc = orvex_set_trigger(h, 1, &trigger)) != ORVEX_OK)
        return fail(h, "trigger", rc);
    if ((rc = orvex_set_output(h, 1, 1)) != ORVEX_OK)
        return fail(h, "output", rc);
    printf("recipe set on channel 1\n");

    events[0].size = sizeof(orvex_event);
    while (polls-- > 0) {
        if ((n = orvex_watch_poll(h, events, 8)) < 0)
            return fail(h, "watch", n);
        for (i = 0; i < n; ++i) {
            if (events[i].kind == ORVEX_EVENT_LAMP_FAULT) {
                printf("lamp fault on channel %d: %s\n", (int)events[i].channel, LAMP_NAMES[events[i].new_value]);
                orvex_free(h);
                return LAMP_FAULT_STATUS;
            }
            printf("channel %d: field %d changed from %d to %d\n", (int)events[i].channel, (int)events[i].field,
                   (int)events[i].old_value, (int)events[i].new_value);
        }
        pause_ms(200);
    }
    printf("no lamp fault\n");
    orvex_free(h);
    return 0;
}
