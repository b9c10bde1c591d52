// The launcher TarvolaMenuApp.
#include "menuapp/menuapp.h"

int main(int argc, char** argv) { return menuapp_main(argc, argv); }
