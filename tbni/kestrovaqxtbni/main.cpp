#include "tbni/kestrovaqxtbni/view/TbniMain.h"

int main(int argc, char** argv) { return KestrovaQXTBNIMain(argc, argv); }
