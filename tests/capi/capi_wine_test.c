/* The C interface under Wine: a C program linked against orvex.dll drives orvex-sim through a
 * registered COM port. Checks codes, messages and what reached the line (the simulator's frame
 * log, read through Wine's view of the host's files).
 *   orvex_capi_wine_test COMn FRAME_LOG */
#include "orvex.h"

#include <stdio.h>
#include <string.h>

/* A failed check only adds to this count and the run goes on, so one run reports each failure;
   main turns the total into exit status 1. */
static int failures;

static void check(int ok, const char* what, orvex_controller* h)
{
    char message[ORVEX_MESSAGE_MAX] = "";
    if (ok) {
        printf("ok   %s\n", what);
        return;
    }
    /* The argument `ok` was evaluated before check was entered, so the last error read here is the
       one left by the calls under test. */
    orvex_last_error(h, message, sizeof message);
    printf("FAIL %s (last error: %s)\n", what, message);
    ++failures;
}

/* Counts newline characters, so a last line without one is not counted. Returns -1 if the file
   can't be opened. */
static int count_lines(const char* path)
{
    FILE* f = fopen(path, "r");
    int c, lines = 0;
    if (f == NULL)
        return -1;
    while ((c = fgetc(f)) != EOF)
        lines += c == '\n';
    fclose(f);
    return lines;
}

int main(int argc, char** argv)
{
    /* Each struct says its size; the rest starts zeroed. */
    orvex_controller* h = NULL;
    orvex_config config = {.size = sizeof(orvex_config)};
    /* Only element 0 gets its size here; the others stay zeroed, and the read below is expected to
       accept that. */
    orvex_channel channels[ORVEX_CHANNELS] = {{.size = sizeof(orvex_channel)}};
    orvex_error_info info = {.size = sizeof(orvex_error_info)};
    char message[ORVEX_MESSAGE_MAX];
    char small[8];
    int32_t measured = 0;
    int before;

    if (argc < 3) {
        fprintf(stderr, "usage: %s COMn FRAME_LOG\n", argv[0]);
        return 2;
    }

    check(strcmp(orvex_version(), "") != 0, "version", NULL);
    check(orvex_set_output(NULL, 1, 1) == ORVEX_E_ARG, "null handle is ORVEX_E_ARG", NULL);
    orvex_last_error(NULL, message, sizeof message);
    check(strcmp(message, "null handle") == 0, "null handle message", NULL);
    check(orvex_new(&h) == ORVEX_OK, "new", NULL);
    check(orvex_set_output(h, 1, 1) == ORVEX_E_CLOSED, "closed handle is ORVEX_E_CLOSED", h);
    /* The failed open must leave the handle fit for another try, because the next check opens the
       same handle. */
    check(orvex_open(h, "COM99", 1, 500) == ORVEX_E_OPEN, "missing port is ORVEX_E_OPEN", h);
    check(orvex_open(h, argv[1], 1, 2000) == ORVEX_OK, "open the simulator's port", h);

    check(orvex_read_config(h, &config, channels, ORVEX_CHANNELS) == ORVEX_OK, "configuration read", h);
    /* These values, like the 400 and the refusal of channel 4 below, come from how the simulator
       was started. The array counts from 0, so channels[1] is channel 2. */
    check(config.device_number == 1 && channels[1].lamp == ORVEX_LAMP_OPEN &&
              channels[0].current_ma == 123,
          "configuration as the simulator holds it", h);
    check(orvex_set_current(h, 1, 300) == ORVEX_OK, "current", h);
    check(orvex_auto_max_current(h, 3, &measured) == ORVEX_OK && measured == 400, "automatic maximum", h);
    check(orvex_boost_on(h, 5, 1001) == ORVEX_OK, "boost beyond the panel's range", h);
    check(orvex_set_output(h, 4, 1) == ORVEX_E_REFUSED, "refusal is ORVEX_E_REFUSED", h);
    check(orvex_last_error_info(h, &info) == ORVEX_OK && info.code == ORVEX_E_REFUSED && info.channel == 4,
          "refusal names channel 4", h);

    before = count_lines(argv[2]);
    check(orvex_set_current(h, 17, 1) == ORVEX_E_ARG, "channel 17 is ORVEX_E_ARG", h);
    check(orvex_set_current(h, 1, 65536) == ORVEX_E_ARG, "current 65536 is ORVEX_E_ARG", h);
    check(orvex_apply_json(h, "{\"channels\": [") == ORVEX_E_ARG, "malformed JSON is ORVEX_E_ARG", h);
    /* The malformed JSON left a message too long for 8 bytes: 7 characters and the terminator must
       arrive. */
    check(orvex_last_error(h, small, sizeof small) == ORVEX_E_BUFFER && strlen(small) == sizeof small - 1,
          "a small buffer gets what fits", h);
    /* Five calls reached the line before the count: read, current, automatic maximum, boost and
       the refused output. Requiring 5 also rules out two failed counts of -1 matching each other. */
    check(count_lines(argv[2]) == before && before == 5, "nothing went out for the bad input", h);

    check(orvex_close(h) == ORVEX_OK, "close", h);
    /* The handle is gone once this call returns, so check gets NULL instead of h. */
    check(orvex_free(h) == ORVEX_OK, "free", NULL);
    printf("%s: %d failure(s)\n", failures ? "FAILED" : "passed", failures);
    return failures ? 1 : 0;
}
