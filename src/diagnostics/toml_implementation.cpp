// toml++'s implementation, compiled here once (its headers are included
// elsewhere without it) so the program needs no toml++ shared library.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
