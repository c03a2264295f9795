// The zero-trust posture rule: the record the gateway's rule text is parsed
// into, and the per-run identity state that is reset with it.
#pragma once

#include <cstdint>
#include <string>

inline constexpr size_t kRuleTextSize = 260;
inline constexpr int kRuleSoftMax = 10;
inline constexpr int kRuleLongListMax = 260;

struct _SOFT_POLICY_INFO {
    int32_t id;
    int32_t enable;
    char softwareName[kRuleTextSize];
    char serviceName[kRuleTextSize];
    char operateTime[kRuleTextSize];
};

struct _REG_POLICY_INFO {
    int32_t id;
    int32_t enable;
    int32_t valuetype;
    char path[kRuleTextSize];
    char key[kRuleTextSize];
    char value[kRuleTextSize];
};

struct _SOFT_LIST_INFO {
    int32_t id;
    int32_t enable;
    int32_t mode;
    int32_t checktype;  // 2: test installationpath, else serviceName
    char softwareName[kRuleTextSize];
    char serviceName[kRuleTextSize];
    char installationpath[kRuleTextSize];
};

struct _REMOTE_SOFT_INFO {
    char softwareName[kRuleTextSize];
    char serviceName[kRuleTextSize];
};

struct _INTERNET_CHECK_INFO {
    int32_t protocol;  // 1 ping, 6 TCP connect
    char host[kRuleTextSize];
    int32_t port;
    int32_t tunnel;    // 1: tested through the tunnel, skipped here
};

struct _DOMAIN_INFO {
    char sid[kRuleTextSize];
    char domainname[kRuleTextSize];
};

struct _EQUIPMENT_CERT_INFO {
    int32_t certType;
    int32_t port;
    char host[kRuleTextSize];
};

// All zero means every check is off. Switches are 0 or 1; a count never
// exceeds its table, and what the rule did not give stays zero.
struct _CLIENT_SEC_INFO {
    char code[kRuleTextSize];
    uint8_t bCheckMac;
    uint8_t bCheckOSVersion;
    uint8_t bCheckHostName;
    uint8_t bCheckIP;
    int32_t nSoftPolicyCount;
    int32_t nPatchCount;
    int32_t nDangerPortCount;
    uint8_t bCheckFirewallStatus;
    uint8_t bCheckDomainLogined;
    uint8_t bCheckNetMode;
    uint8_t bCheckDeviceCert;
    int32_t nScreenRecordingCount;
    uint8_t bCheckPeripheral;
    int32_t nRegBlackCount;
    int32_t nRegRedCount;
    int32_t nSoftBlackCount;
    int32_t nSoftRedCount;
    _SOFT_POLICY_INFO SoftPolicy[kRuleSoftMax];
    char softpolicyrela[kRuleTextSize];
    _DOMAIN_INFO DomainInfo;
    _EQUIPMENT_CERT_INFO EquipmentCertInfo;
    char PatchPolicy[kRuleLongListMax][kRuleTextSize];
    int32_t DangerPort[kRuleLongListMax];
    _SOFT_POLICY_INFO ScreenRecordingSoft[kRuleSoftMax];
    _REG_POLICY_INFO RegBlackList[kRuleLongListMax];
    _REG_POLICY_INFO RegRedList[kRuleLongListMax];
    _SOFT_LIST_INFO SoftBlackList[kRuleSoftMax];
    _SOFT_LIST_INFO SoftRedList[kRuleSoftMax];
    int32_t nRemoteSoftCount;
    int32_t nInternetCount;
    uint8_t bCheckBlueTooth;
    _REMOTE_SOFT_INFO RemoteSoft[kRuleSoftMax];
    uint8_t bCheckVirtualMachine;
    _INTERNET_CHECK_INFO InternetConnection[kRuleSoftMax];
    uint8_t bCheckCamera;
};

extern _CLIENT_SEC_INFO g_client_sec_info;
// 1 when the computer is a virtual machine, 0 when not, -1 before HWID_Init.
extern int g_running_virtual;
// Full detection with detail texts ("fullDetect").
extern bool g_bfull_detect;

// The rule line is read whole up to this many bytes.
inline constexpr size_t kRuleLineMax = static_cast<size_t>(1) << 20;

// HWID_Init, then parses the state folder's rule ("csrule") when it has one.
void Init_ZertTrust_Rule();
// Full detection off, the cached address emptied, the virtual-machine test run.
void HWID_Init();
// The first line of "csrule", or "".
std::string get_zero_trust_rule();
// Zeroes g_client_sec_info and fills it from `rule` (jsoncpp, lenient mode).
void parse_rule(const char* rule);
// 1 when a DMI identity line names one of the virtual machines' makers.
int get_virtual_machine_status();
