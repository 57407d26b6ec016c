#include "kyt/entry.h"

int main(int argc, char** argv) { return kyt::cli::program_main(argc, argv); }
