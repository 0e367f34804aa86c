// The JSON reader compiled into the fuzz build from its header-only form, so
// that it carries coverage and sanitizer instrumentation like our own code.
#include <boost/json/src.hpp>
