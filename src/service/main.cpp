#include <cstdio>

int main() {
    std::printf("TarvoDadosBrutos %s\n", DADOSBRUTOS_VERSION);
    return 0;
}
