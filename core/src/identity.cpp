#include "brennic/identity.h"
