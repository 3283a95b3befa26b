/* Load generator for the end-to-end benchmark: publishes a realistic mix of machine data at QoS 0.
 *
 *   loadgen publish HOST PORT COUNT SENSORS RATE   RATE 0 = as fast as the broker takes them; prints row counts
 *   loadgen enable  HOST PORT SENSORS               switches raw-data persistence on for the enabled sensors
 */
#include <mosquitto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static struct mosquitto* connect_to(const char* host, int port) {
    struct mosquitto* m = mosquitto_new(NULL, true, NULL);
    if (!m || mosquitto_connect(m, host, port, 60) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "cannot connect to %s:%d\n", host, port);
        exit(2);
    }
    return m;
}

/* Sensors 0..n-1; one in four is enabled for DADOS/D1/H1 persistence. */
static int enabled(int s) { return s % 4 == 0; }

static int do_enable(const char* host, int port, int sensors) {
    struct mosquitto* m = connect_to(host, port);
    mosquitto_loop_start(m);
    char topic[64];
    for (int s = 0; s < sensors; ++s) {
        if (!enabled(s)) continue;
        snprintf(topic, sizeof topic, "/IoT/S%04d/PERSISTIRDADOSBRUTOS", s);
        mosquitto_publish(m, NULL, topic, 1, "1", 0, false);
    }
    usleep(200000);
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    return 0;
}

static int do_publish(const char* host, int port, long count, int sensors, double rate) {
    struct mosquitto* m = connect_to(host, port);
    /* One thread of our own writes the socket: publish from here, let the loop drain. */
    mosquitto_loop_start(m);
    long rows_h1 = 0, rows_c1 = 0, rows_horimetro = 0, rows_dados = 0, rows_d1 = 0, alarms = 0, plus = 0;
    char topic[64], payload[64];
    const double start = now_s();
    for (long i = 0; i < count; ++i) {
        const int s = (int)(i % sensors);
        const long round = i / sensors;
        const int kind = (int)(round % 10);
        int len = 0;
        switch (kind) {
            case 0: case 1:
                snprintf(topic, sizeof topic, "/IoT/S%04d/DADOSPLUS", s);
                /* Last values mostly repeat: each sensor's tag changes about once in 15 messages. */
                len = snprintf(payload, sizeof payload, "%d|%ld", 10 + (int)(round % 7), (round / 500) % 3);
                ++plus;
                break;
            case 2:
                snprintf(topic, sizeof topic, "/IoT/S%04d/C1", s);
                len = snprintf(payload, sizeof payload, "%ld", round);
                ++rows_c1;
                break;
            case 3:
                snprintf(topic, sizeof topic, "/IoT/S%04d/HORIMETRO", s);
                len = snprintf(payload, sizeof payload, "%ld", 100000 + round);
                ++rows_horimetro;
                break;
            case 4: case 5:
                snprintf(topic, sizeof topic, "/IoT/S%04d/H1", s);
                len = snprintf(payload, sizeof payload, "%ld", (round / 20) % 2);
                if (enabled(s)) ++rows_h1;
                break;
            case 6: case 7:
                snprintf(topic, sizeof topic, "/IoT/S%04d/DADOS", s);
                len = snprintf(payload, sizeof payload, "%d|%ld", 1 + (int)(round % 5), round);
                if (enabled(s)) ++rows_dados;
                break;
            case 8:
                snprintf(topic, sizeof topic, "/IoT/S%04d/D1", s);
                len = snprintf(payload, sizeof payload, "%ld", round % 100);
                if (enabled(s)) ++rows_d1;
                break;
            default:
                if (round % 100 == 9) {
                    snprintf(topic, sizeof topic, "/IoT/S%04d/ALARME", s);
                    len = snprintf(payload, sizeof payload, "Alarme %ld", round);
                    ++alarms;
                } else {
                    snprintf(topic, sizeof topic, "/IoT/S%04d/C1", s);
                    len = snprintf(payload, sizeof payload, "%ld", round);
                    ++rows_c1;
                }
        }
        int rc;
        while ((rc = mosquitto_publish(m, NULL, topic, len, payload, 0, false)) == MOSQ_ERR_NOMEM) usleep(1000);
        if (rc != MOSQ_ERR_SUCCESS) {
            fprintf(stderr, "publish failed: %s\n", mosquitto_strerror(rc));
            return 2;
        }
        if (rate > 0) {
            const double due = start + (double)(i + 1) / rate;
            const double t = now_s();
            if (due > t) usleep((useconds_t)((due - t) * 1e6));
        }
    }
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    const double elapsed = now_s() - start;
    mosquitto_destroy(m);
    printf("published=%ld seconds=%.3f h1=%ld c1=%ld horimetro=%ld dados=%ld d1=%ld talarme=%ld dadosplus=%ld\n",
           count, elapsed, rows_h1, rows_c1, rows_horimetro, rows_dados, rows_d1, alarms, plus);
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: see the comment at the top of loadgen.c\n");
        return 2;
    }
    mosquitto_lib_init();
    const char* host = argv[2];
    const int port = atoi(argv[3]);
    int rc = 2;
    if (strcmp(argv[1], "publish") == 0 && argc >= 7)
        rc = do_publish(host, port, atol(argv[4]), atoi(argv[5]), atof(argv[6]));
    else if (strcmp(argv[1], "enable") == 0)
        rc = do_enable(host, port, atoi(argv[4]));
    mosquitto_lib_cleanup();
    return rc;
}
