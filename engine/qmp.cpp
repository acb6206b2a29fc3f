#include "engine/qmp.h"
