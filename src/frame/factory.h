// The factory: the endpoint class that a role and a transport kind select.
#ifndef QZCOMM_FACTORY_H
#define QZCOMM_FACTORY_H

#include "qzcomm.h"

// A new endpoint of the client or the server role holding `listener`, or null
// for a kind without an endpoint class. A failed allocation throws; the
// exports turn that into null.
IQZComm* MakeClientEndpoint(int kind, IClientListener* listener);
IQZComm* MakeServerEndpoint(int kind, IServerListener* listener);

#endif // QZCOMM_FACTORY_H
