/*
 * Marks the login puts into the session record.
 */
#ifndef TERVOX_VPN_LOGIN_MARKS_H
#define TERVOX_VPN_LOGIN_MARKS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The built-in dummy password that fills password positions a method does
 * not use (found again by substring search); null when it is not known. */
const char* login_dummy_password(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_VPN_LOGIN_MARKS_H */
