#include "app/desktop_app.h"

int main(int argc, char** argv) { qiv::run(argc, argv); }
