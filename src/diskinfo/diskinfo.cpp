#include "diskinfo/diskinfo.h"
