// Must fail to compile: an endpoint is ended only with QZComm_Release.
#include "qzcomm.h"

void End(IQZComm* endpoint) { delete endpoint; }
