// Session-engine state the layer-3 tunnel uses before the session engine is
// part of this library. The session engine defines these itself and this file
// goes away when it joins.

// Set by a manual reconnect; every read from the gateway clears it.
extern "C" {
int g_reconnectManually = 0;
}
