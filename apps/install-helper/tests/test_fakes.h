// The stand-ins now live in the install_helper_testing library.
#pragma once

#include "../testing/fakes.h"
