#include "watch/watch.h"

int main(int argc, char** argv) { return quorvel::watch::run(argc, argv); }
