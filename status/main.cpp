#include "status/view/KestrovaStatusApp.h"

int main(int argc, char** argv) { return KestrovaStatusMain(argc, argv); }
