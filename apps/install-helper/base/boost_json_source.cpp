// The JSON library compiled into the program from its header-only form, so
// that the binaries load no Boost library at run time (a package then needs
// no distribution's name for it) and the fuzz build instruments it too.
#include <boost/json/src.hpp>
