// girconv: converts a GIR recording into a GMV movie.
#include "driver/conversion.h"

int main(int argc, char** argv) {
    return runConversion(argc, argv);
}
