#include "brennic/clock.h"
