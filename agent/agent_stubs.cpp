// Small utilities of the agent and the stand-ins of other platforms' features.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "agent_commands.h"
#include "agent_log.h"
#include "platform/clock.h"

void NetSDK_Init() {}

int NetSDK_Execute_Cmd_Type(enum_Cmd_Type type) {
    AGENT_LOG_INFO("NetSDK_Execute_Cmd_Type start, type:%d\n", static_cast<int>(type));
    return 0;
}

void launchWebResource(const char*) {}
void launchRDPResource(const char*) {}
void runRDP(std::string, std::string) {}
void Win32_DisableMstscWarningDialog() {}
std::string convertL4URL(const char*) { return {}; }
int DetectHttpd() { return 0; }

int myRand(int n) {
    // No value lies below an empty range's end.
    if (n <= 0) return 0;
    // Seeds from the clock on each call, so calls within the same second with the same n give the
    // same number, in 0 to n - 1.
    srand(static_cast<unsigned>(platform_wall_s()));
    return rand() % n;
}

// Works in place and cuts one comma at most: "a,b," becomes "a,b", while "a,," keeps a comma.
void setComma(char* text) {
    size_t len = strlen(text);
    if (len > 0 && text[len - 1] == ',') text[len - 1] = '\0';
}

// The buffer needs a spare byte after its NUL, because a missing line feed moves the terminator
// one place on.
void setLF(char* text) {
    size_t len = strlen(text);
    if (len > 0 && text[len - 1] == '\n') return;
    text[len] = '\n';
    text[len + 1] = '\0';
}

void setLineCleanLF(char* text) {
    size_t len = strlen(text);
    if (len > 0 && text[len - 1] == '\n') text[len - 1] = '\0';
}
