/* Publisher of the fault soak (bench/soak.sh): unique C1 values at QoS 1 and a steady rate, until SIGTERM/SIGINT.
 *
 *   soak_publisher HOST PORT RATE SENSORS ACKED_FILE RESENT_FILE
 *
 * Value n (1, 2, ...) goes to /IoT/SOAK<n % SENSORS>/C1 with the payload "n". Every value the broker acknowledged
 * (PUBACK received) is written to ACKED_FILE, one a line. Across a broker restart the client reconnects and the
 * library sends what was in flight again, under the same packet identifier and so the same value; while the
 * connection is down nothing new is published, and the pace starts over once it is back (no catch-up burst).
 * The values in flight when the connection dropped go to RESENT_FILE: the broker may have taken them already, so
 * sending them again may deliver them twice (QoS 1 allows it).
 * On SIGTERM/SIGINT publishing stops, what is in flight is waited for (at most 30 s), and one line is printed:
 *   published=N acknowledged=N unacknowledged=N reconnections=N
 */
#include <mosquitto.h>
#include <pthread.h>
#include <signal.h>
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

static volatile sig_atomic_t stopping = 0;
static void on_signal(int sig) {
    (void)sig;
    stopping = 1;
}

/* Values in flight by packet identifier. The lock is held across mosquitto_publish, so an acknowledgement that
 * arrives before the call returns still finds its value; the library calls on_publish holding none of the locks
 * that mosquitto_publish takes. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static long value_of_mid[65536];
static long acknowledged = 0;
static long in_flight = 0;
static FILE* acked_file;
static FILE* resent_file;

/* Packet identifiers are 16 bits: far fewer values than that may wait for their acknowledgement at once. */
enum { max_in_flight = 20000 };

static volatile int connected = 0;
static long connections = 0;

static void on_connect(struct mosquitto* m, void* arg, int rc) {
    (void)m;
    (void)arg;
    if (rc != 0) return;
    __atomic_add_fetch(&connections, 1, __ATOMIC_RELAXED);
    __atomic_store_n(&connected, 1, __ATOMIC_RELEASE);
}

static void on_disconnect(struct mosquitto* m, void* arg, int rc) {
    (void)m;
    (void)arg;
    (void)rc;
    __atomic_store_n(&connected, 0, __ATOMIC_RELEASE);
    pthread_mutex_lock(&lock);
    for (int mid = 0; mid < 65536; ++mid)
        if (value_of_mid[mid] != 0) fprintf(resent_file, "%ld\n", value_of_mid[mid]);
    fflush(resent_file);
    pthread_mutex_unlock(&lock);
}

static void on_publish(struct mosquitto* m, void* arg, int mid) {
    (void)m;
    (void)arg;
    pthread_mutex_lock(&lock);
    const long value = value_of_mid[mid & 0xffff];
    if (value != 0) {
        value_of_mid[mid & 0xffff] = 0;
        fprintf(acked_file, "%ld\n", value);
        ++acknowledged;
        --in_flight;
    }
    pthread_mutex_unlock(&lock);
}

static long read_locked(const long* what) {
    pthread_mutex_lock(&lock);
    const long v = *what;
    pthread_mutex_unlock(&lock);
    return v;
}

/* Publishes value n; 0 when the library took it (sent, or queued until the connection is back). */
static int publish_value(struct mosquitto* m, long n, int sensors) {
    char topic[64], payload[32];
    snprintf(topic, sizeof topic, "/IoT/SOAK%03d/C1", (int)(n % sensors));
    const int len = snprintf(payload, sizeof payload, "%ld", n);
    int mid = 0;
    pthread_mutex_lock(&lock);
    const int rc = mosquitto_publish(m, &mid, topic, len, payload, 1, false);
    /* Without a connection the library keeps the message and sends it after reconnecting. */
    const int taken = rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN;
    if (taken) {
        value_of_mid[mid & 0xffff] = n;
        ++in_flight;
    }
    pthread_mutex_unlock(&lock);
    if (!taken && rc != MOSQ_ERR_NOMEM) fprintf(stderr, "publish failed: %s\n", mosquitto_strerror(rc));
    return taken ? 0 : -1;
}

int main(int argc, char** argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: soak_publisher HOST PORT RATE SENSORS ACKED_FILE RESENT_FILE\n");
        return 2;
    }
    const char* host = argv[1];
    const int port = atoi(argv[2]);
    const double rate = atof(argv[3]);
    const int sensors = atoi(argv[4]);
    if (rate <= 0 || sensors <= 0 || sensors > 999) {
        fprintf(stderr, "RATE must be positive, SENSORS 1..999\n");
        return 2;
    }
    acked_file = fopen(argv[5], "w");
    resent_file = fopen(argv[6], "w");
    if (!acked_file || !resent_file) {
        perror("soak_publisher: the output files");
        return 2;
    }
    /* A line at a time: the soak reads the last acknowledged value while it runs. */
    setvbuf(acked_file, NULL, _IOLBF, 0);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);

    mosquitto_lib_init();
    struct mosquitto* m = mosquitto_new(NULL, true, NULL);
    if (!m) return 2;
    mosquitto_connect_callback_set(m, on_connect);
    mosquitto_disconnect_callback_set(m, on_disconnect);
    mosquitto_publish_callback_set(m, on_publish);
    mosquitto_int_option(m, MOSQ_OPT_SEND_MAXIMUM, 200);
    mosquitto_reconnect_delay_set(m, 1, 1, false);
    if (mosquitto_connect(m, host, port, 30) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "cannot connect to %s:%d\n", host, port);
        return 2;
    }
    mosquitto_loop_start(m);

    long next = 1;
    double start = now_s();
    long due_base = 0; /* values published before the pace last started over */
    while (!stopping) {
        if (!__atomic_load_n(&connected, __ATOMIC_ACQUIRE) || read_locked(&in_flight) >= max_in_flight) {
            usleep(10000);
            start = now_s();
            due_base = next - 1;
            continue;
        }
        const long due = due_base + (long)((now_s() - start) * rate);
        while (next <= due && !stopping) {
            if (publish_value(m, next, sensors) != 0) break;
            ++next;
        }
        usleep(1000);
    }

    const double give_up = now_s() + 30.0;
    while (read_locked(&in_flight) > 0 && now_s() < give_up) usleep(10000);
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    const int write_ok = fclose(acked_file) == 0 && fclose(resent_file) == 0;
    printf("published=%ld acknowledged=%ld unacknowledged=%ld reconnections=%ld\n", next - 1, acknowledged, in_flight,
           connections - 1);
    return write_ok ? 0 : 2;
}
