/* Load generator for the end-to-end benchmark: publishes a mix of machine data at QoS 0 (LOADGEN_QOS=1: QoS 1).
 *
 *   loadgen publish HOST PORT COUNT SENSORS RATE [MIX]   RATE 0 = as fast as the broker takes them; prints row counts
 *   loadgen enable  HOST PORT SENSORS [MIX]              switches raw-data persistence on for the enabled sensors
 *   loadgen send    HOST PORT TOPIC PAYLOAD              one message
 *
 * MIX "plant" (the default): every kind, one sensor in four enabled, last values changing about once in 15.
 * MIX "allon": every sensor enabled, C1, H1, HORIMETRO and DADOSPLUS in equal parts, each DADOSPLUS value
 * repeated five times and then changing.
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

/* QoS 1 messages the broker has acknowledged; written by the library's thread. */
static volatile long acknowledged = 0;
static void on_publish(struct mosquitto* m, void* arg, int mid) {
    (void)m;
    (void)arg;
    (void)mid;
    __atomic_add_fetch(&acknowledged, 1, __ATOMIC_RELAXED);
}

static struct mosquitto* connect_to(const char* host, int port) {
    struct mosquitto* m = mosquitto_new(NULL, true, NULL);
    if (!m || mosquitto_connect(m, host, port, 60) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "cannot connect to %s:%d\n", host, port);
        exit(2);
    }
    mosquitto_publish_callback_set(m, on_publish);
    return m;
}

/* Ends the connection once the broker has everything: the library's thread may stop before its queue is written,
 * so the last message goes at QoS 1 and its acknowledgement (which follows every earlier message on the
 * connection) is awaited, at most 30 s. */
static int finish(struct mosquitto* m, long qos1_sent) {
    const double give_up = now_s() + 120.0;
    while (__atomic_load_n(&acknowledged, __ATOMIC_RELAXED) < qos1_sent && now_s() < give_up) usleep(1000);
    const int complete = __atomic_load_n(&acknowledged, __ATOMIC_RELAXED) >= qos1_sent;
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    if (!complete) fprintf(stderr, "the broker did not acknowledge within 120 s\n");
    return complete ? 0 : 2;
}

/* Outside /IoT: nobody that the benchmark measures receives it. */
static const char end_topic[] = "loadgen/fim";

enum mix { mix_plant, mix_allon };

static enum mix mix_of(int argc, char** argv, int at) {
    if (argc <= at || strcmp(argv[at], "plant") == 0) return mix_plant;
    if (strcmp(argv[at], "allon") == 0) return mix_allon;
    fprintf(stderr, "unknown mix %s\n", argv[at]);
    exit(2);
}

/* Sensors 0..n-1; in the plant mix one in four is enabled for DADOS/D1/H1 persistence. */
static enum mix current_mix = mix_plant;
static int enabled(int s) { return current_mix == mix_allon || s % 4 == 0; }

static int do_enable(const char* host, int port, int sensors) {
    struct mosquitto* m = connect_to(host, port);
    mosquitto_loop_start(m);
    char topic[64];
    long sent = 0;
    for (int s = 0; s < sensors; ++s) {
        if (!enabled(s)) continue;
        snprintf(topic, sizeof topic, "/IoT/S%04d/PERSISTIRDADOSBRUTOS", s);
        if (mosquitto_publish(m, NULL, topic, 1, "1", 1, false) == MOSQ_ERR_SUCCESS) ++sent;
    }
    return finish(m, sent);
}

static int do_send(const char* host, int port, const char* topic, const char* payload) {
    struct mosquitto* m = connect_to(host, port);
    mosquitto_loop_start(m);
    const int sent = mosquitto_publish(m, NULL, topic, (int)strlen(payload), payload, 1, false) == MOSQ_ERR_SUCCESS;
    const int rc = finish(m, sent);
    return sent ? rc : 2;
}

/* What a run published, by the table its messages end in. */
struct tally {
    long h1, c1, horimetro, dados, d1, alarms, plus;
    long plus_changes; /* allon only: DADOSPLUS values that differ from their tag's previous one */
    long* last_value;  /* allon only: per sensor and tag (sensor * 4 + tag - 10), the last value published */
};

#define TOPIC(kind) snprintf(topic, 64, "/IoT/S%04d/" kind, s)
#define PAYLOAD(...) snprintf(payload, 64, __VA_ARGS__)

/* Message i of the plant mix into topic and payload (64 bytes each); returns the payload's length. */
static int plant_message(long i, int sensors, char* topic, char* payload, struct tally* t) {
    const int s = (int)(i % sensors);
    const long round = i / sensors;
    switch ((int)(round % 10)) {
        case 0: case 1:
            TOPIC("DADOSPLUS");
            ++t->plus;
            /* Last values mostly repeat: each sensor's tag changes about once in 15 messages. */
            return PAYLOAD("%d|%ld", 10 + (int)(round % 7), (round / 500) % 3);
        case 2:
            TOPIC("C1");
            ++t->c1;
            return PAYLOAD("%ld", round);
        case 3:
            TOPIC("HORIMETRO");
            ++t->horimetro;
            return PAYLOAD("%ld", 100000 + round);
        case 4: case 5:
            TOPIC("H1");
            if (enabled(s)) ++t->h1;
            return PAYLOAD("%ld", (round / 20) % 2);
        case 6: case 7:
            TOPIC("DADOS");
            if (enabled(s)) ++t->dados;
            return PAYLOAD("%d|%ld", 1 + (int)(round % 5), round);
        case 8:
            TOPIC("D1");
            if (enabled(s)) ++t->d1;
            return PAYLOAD("%ld", round % 100);
        default:
            if (round % 100 == 9) {
                TOPIC("ALARME");
                ++t->alarms;
                return PAYLOAD("Alarme %ld", round);
            }
            TOPIC("C1");
            ++t->c1;
            return PAYLOAD("%ld", round);
    }
}

/* Message i of the allon mix: per sensor the four kinds take turns; k counts the sensor's messages of the kind. */
static int allon_message(long i, int sensors, char* topic, char* payload, struct tally* t) {
    const int s = (int)(i % sensors);
    const long round = i / sensors;
    const long k = round / 4;
    switch ((int)(round % 4)) {
        case 0:
            TOPIC("C1");
            ++t->c1;
            return PAYLOAD("%ld", k);
        case 1:
            TOPIC("H1");
            ++t->h1;
            /* A machine changes state now and then. */
            return PAYLOAD("%ld", (k / 500) % 2);
        case 2:
            TOPIC("HORIMETRO");
            ++t->horimetro;
            return PAYLOAD("%ld", 100000 + k);
        default: {
            /* Four tags in turn; each tag's value holds for five of its messages, then changes. */
            const long nth = k / 4;
            TOPIC("DADOSPLUS");
            ++t->plus;
            if (nth % 5 == 0) ++t->plus_changes;
            t->last_value[s * 4 + k % 4] = nth / 5;
            return PAYLOAD("%d|%ld", 10 + (int)(k % 4), nth / 5);
        }
    }
}

#undef TOPIC
#undef PAYLOAD

static int do_publish(const char* host, int port, long count, int sensors, double rate) {
    struct mosquitto* m = connect_to(host, port);
    /* One thread of our own writes the socket: publish from here, let the loop drain. */
    mosquitto_loop_start(m);
    struct tally t = {0};
    t.last_value = calloc((size_t)sensors * 4, sizeof *t.last_value);
    if (!t.last_value) return 2;
    char topic[64], payload[64];
    const char* qos_env = getenv("LOADGEN_QOS");
    const int qos = qos_env && atoi(qos_env) == 1 ? 1 : 0;
    const double start = now_s();
    for (long i = 0; i < count; ++i) {
        const int len = current_mix == mix_allon ? allon_message(i, sensors, topic, payload, &t)
                                                 : plant_message(i, sensors, topic, payload, &t);
        int rc;
        while ((rc = mosquitto_publish(m, NULL, topic, len, payload, qos, false)) == MOSQ_ERR_NOMEM) usleep(1000);
        if (rc != MOSQ_ERR_SUCCESS) {
            fprintf(stderr, "publish failed: %s\n", mosquitto_strerror(rc));
            return 2;
        }
        if (rate > 0) {
            const double due = start + (double)(i + 1) / rate;
            const double now = now_s();
            if (due > now) usleep((useconds_t)((due - now) * 1e6));
        }
    }
    const int rc = mosquitto_publish(m, NULL, end_topic, 0, NULL, 1, false);
    if (rc != MOSQ_ERR_SUCCESS || finish(m, qos == 1 ? count + 1 : 1) != 0) {
        free(t.last_value);
        return 2;
    }
    const double elapsed = now_s() - start;
    printf("published=%ld seconds=%.3f h1=%ld c1=%ld horimetro=%ld dados=%ld d1=%ld talarme=%ld dadosplus=%ld",
           count, elapsed, t.h1, t.c1, t.horimetro, t.dados, t.d1, t.alarms, t.plus);
    if (current_mix == mix_allon) {
        /* What the last-values table holds for these sensors and tags once everything is written (a value of 0
         * and a key never published add the same). */
        long sum = 0;
        for (int i = 0; i < sensors * 4; ++i) sum += t.last_value[i];
        printf(" dadosplus_changes=%ld last_values_sum=%ld", t.plus_changes, sum);
    }
    printf("\n");
    free(t.last_value);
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
    if (strcmp(argv[1], "publish") == 0 && argc >= 7) {
        current_mix = mix_of(argc, argv, 7);
        rc = do_publish(host, port, atol(argv[4]), atoi(argv[5]), atof(argv[6]));
    } else if (strcmp(argv[1], "enable") == 0) {
        current_mix = mix_of(argc, argv, 5);
        rc = do_enable(host, port, atoi(argv[4]));
    } else if (strcmp(argv[1], "send") == 0 && argc >= 6) {
        rc = do_send(host, port, argv[4], argv[5]);
    }
    mosquitto_lib_cleanup();
    return rc;
}
