#include "brennic/engine.h"
