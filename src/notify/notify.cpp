#include "notify/notify.h"
