// Features of other platforms (network adapters, SSTP, Windows versions,
// password encoding, code pages): fixed answers on this one.
#include "vpn_util.h"

extern "C" {

int GetAdapterType(void) { return 1; }
int GetTunnelType(void) { return 10; }
int IsEnabledCAPIEngine(void) { return 1; }
int IsDisabledZeroTrust(void) { return 0; }
int IsEnabledPPPOE(void) { return 0; }
int get_l4vpn_host_level(const char*) { return 0; }
int get_disable_tls_1_3_flag(void) { return 0; }
int launch_vpnhwidtool(void) { return 0; }
int GetStopRemainSessionFlag(void) { return 0; }
int GetSSTPDialFailedFlag(void) { return 0; }
int SetSSTPDialFailedFlag(int) { return 0; }
int GetSSTPRedirectToVNICFlag(void) { return 0; }
void SetSSTPRedirectToVNICFlag(int) {}
int GetSSTPSessionReuseFlag(void) { return 0; }
int get_sstp_invalid_value(void) { return 0; }
void set_sstp_invalid_value(int) {}
int GetWindowsVersion10orAboveFlag(void) { return 0; }
int GetWindowsVersion11orAboveFlag(void) { return 0; }
int GetCheckAdapterStatusFromReg(void) { return 0; }
void SetWinTUNUDPRunning(int) {}
void EncodePassword(const char*, char*) {}
void DecodePassword(const char*, char*) {}
void save_user_mobile(const char*) {}
int Utf82GB2312(const char*, char*) { return 0; }
char* GB23122Utf8(char* text) { return text; }
int EmptyDirectory(const char*) { return 0; }

}  // extern "C"
