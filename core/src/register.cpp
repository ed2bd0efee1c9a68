#include "brennic/register.h"
