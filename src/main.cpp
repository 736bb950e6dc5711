// Process entry; the command line and dispatch arrive with the entry-point module.
#include <cstdio>

int main() {
    std::fputs("Corvane: 命令尚未实现\n", stderr);
    return 1;
}
