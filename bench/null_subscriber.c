/* The broker alone, read by the plainest libmosquitto client: subscribe to everything at QoS 0, count, nothing
 * else. What the service does beyond this is its own cost.
 *
 *   null_subscriber HOST PORT COUNT IDLE_MS
 *
 * Prints "ready" once subscribed, then, after COUNT messages or IDLE_MS without one (after the first):
 *   received=N seconds=S rate=R cpu_seconds=C
 * seconds and rate span the first to the last message; cpu_seconds is the process's user + system time.
 */
#include <mosquitto.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

struct counter {
    long received;
    long wanted;
    double first, last;
    int subscribed;
};

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static double cpu_seconds(void) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

static void on_message(struct mosquitto* m, void* arg, const struct mosquitto_message* msg) {
    (void)m;
    (void)msg;
    struct counter* c = arg;
    /* The clock is read per message, as the rate needs the last one; a vDSO call, a few nanoseconds. */
    c->last = now_s();
    if (c->received++ == 0) c->first = c->last;
}

static void on_subscribe(struct mosquitto* m, void* arg, int mid, int count, const int* granted) {
    (void)m;
    (void)mid;
    struct counter* c = arg;
    c->subscribed = count > 0 && granted[0] < 0x80;
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: null_subscriber HOST PORT COUNT IDLE_MS\n");
        return 2;
    }
    struct counter c = {0, atol(argv[3]), 0.0, 0.0, 0};
    const double idle = atof(argv[4]) / 1000.0;
    mosquitto_lib_init();
    struct mosquitto* m = mosquitto_new(NULL, true, &c);
    if (!m || mosquitto_connect(m, argv[1], atoi(argv[2]), 60) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "cannot connect to %s:%s\n", argv[1], argv[2]);
        return 2;
    }
    mosquitto_message_callback_set(m, on_message);
    mosquitto_subscribe_callback_set(m, on_subscribe);
    if (mosquitto_subscribe(m, NULL, "/IoT/#", 0) != MOSQ_ERR_SUCCESS) return 2;
    const double give_up = now_s() + 10.0;
    while (!c.subscribed) {
        if (mosquitto_loop(m, 100, 1) != MOSQ_ERR_SUCCESS || now_s() > give_up) {
            fprintf(stderr, "no SUBACK\n");
            return 2;
        }
    }
    printf("ready\n");
    fflush(stdout);
    /* The library's own loop, as mosquitto_loop_forever runs it, with the end condition between calls; a load
     * that never comes is given up after a minute. */
    const double ready_at = now_s();
    while (c.received < c.wanted) {
        if (mosquitto_loop(m, 50, 1) != MOSQ_ERR_SUCCESS) break;
        const double t = now_s();
        if (c.received > 0 ? t - c.last > idle : t - ready_at > 60.0) break;
    }
    const double seconds = c.last - c.first;
    mosquitto_disconnect(m);
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    printf("received=%ld seconds=%.3f rate=%.0f cpu_seconds=%.2f\n", c.received, seconds,
           seconds > 0 ? (double)c.received / seconds : 0.0, cpu_seconds());
    return 0;
}
