// The posture pass, its result records and result files, and the checks it
// runs.
#pragma once

#include <string>

// One posture result. Statuses are -1 when the pass did not check them.
struct _CLIENT_SEC_RESULT {
    std::string deviceID;
    std::string ip;
    int netmodel;
    std::string hostName;
    std::string userName;
    std::string OSVersion;
    std::string mac;
    int portSecurity;
    int firewallStatus;
    int osPatched;
    int securitySoftware;
    int domainLogined;
    std::string cert;
    int equipmentCertificate;  // never reset by a pass: the last value written, 0 at start
    int screenRecordingSoft;
    int peripheral;
    int registryBlacklistDetail;
    int registrytRedlistDetail;
    int softBlacklistDetail;
    int softRedlistDetail;
    int bluetooth;
    int remoteSoft;
    int virtualMachine;
    int internetConnection;
    int camera;
};

// The detail texts of full detection: items "name=flag" joined by "|!@#$|".
struct _CLIENT_SEC_FULL_RESULT {
    std::string portSecurity;
    std::string osPatched;
    std::string securitySoftware;
    std::string screenRecordingSoft;
    std::string registryBlacklistDetail;
    std::string registrytRedlistDetail;
    std::string softBlacklistDetail;
    std::string softRedlistDetail;
    std::string remoteSoft;
    std::string internetConnection;
};

extern _CLIENT_SEC_RESULT g_client_sec_result;
extern _CLIENT_SEC_FULL_RESULT g_client_sec_full_result;
// The device-certificate status of a pass of type 0 ("ZTDetectEnvironment N").
extern int g_peer_cert_status;

// Pass types.
inline constexpr int kPassZeroTrust = 0;
inline constexpr int kPassClientLoop = 1;
inline constexpr int kPassFullDetect = 2;
inline constexpr int kPassOneShot = 3;
inline constexpr int kPassPrelogin = 4;
// Passes from this one on in a loop run silently.
inline constexpr int kLoggedPasses = 24;

// One pass over g_client_sec_result; the rule must be initialised first.
void detect_environment(int type, int loop);
void init_full_cs_result();
// `full_result`, then "|!@#$|" when it is not empty, then "info=error" when
// `info` is not empty.
std::string add_result_info(const std::string& full_result, const std::string& info, int error);

// The result texts of the current records.
std::string format_cs_result();       // chResult
std::string format_cs_welcome();      // chWelcome
std::string format_cs_full_result();  // chFullResult
// Formats the texts, logs them and with `write_files` writes "agent_result"
// and "agent_welcome" (`for_agent`), else "csresult", "cswelcome" and, in full
// detection, "csfullresult".
void save_detect_result(bool write_files, bool for_agent);

// ---- Checks -----------------------------------------------------------------

// Whether a process whose listing line contains `name` runs (an empty name
// never does), confirmed by ConfirmProcessExist.
bool CheckProcessExist(const char* name);
bool ConfirmProcessExist(const char* name);
// Whether `path` can be opened for reading.
bool IsFileExist(const char* path);
// 0 with a new malloc'd domain name in `*name` when joined to Active Directory, else 1.
int mac_get_joined_domain(char** name);
int GetPeerCertificateType();

int get_danger_port_status();
int get_firewall_status();
int get_os_patch_status();
int get_security_soft_status();
int get_domain_status();
std::string get_device_cert();
int get_device_cert_status();
int get_screen_recording_status();
int get_peripheral_status();
int get_reg_black_status();
int get_reg_red_status();
int get_soft_black_status();
int get_soft_red_status();
int get_bluetooth_status();
int get_remotesoft_status();
int get_camera_status();
int get_intel_connection_status();

// Stand-ins of other platforms' registry, domain and virtual-machine tests.
bool is_reg_value_exist(const char* path, const char* key, const char* value, int type);
int get_virtual_machine_status_win32();
void set_virtaul_machine_status_to_reg(int status);
int get_virtual_machine_status_from_reg();
std::wstring get_sid_by_domain_name(const char* domain_name);
