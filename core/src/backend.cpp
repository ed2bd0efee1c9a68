#include "brennic/backend.h"
