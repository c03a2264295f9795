#include "daemon_message.h"

#include <json/json.h>

#include "ipc.h"

namespace VIZAvozuvov::IPC {

namespace {

// {"data": data, "error": 0, "message": message}, styled.
std::string styled_message(Json::Value data, const char* message) {
    try {
        Json::Value root(Json::objectValue);
        root["error"] = 0;
        root["message"] = message;
        root["data"] = std::move(data);
        // The daemon reads the styled layout; newer jsoncpp marks the writer
        // deprecated in favour of StreamWriterBuilder.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        Json::StyledWriter writer;
        return writer.write(root);
#pragma GCC diagnostic pop
    } catch (...) {
        return {};
    }
}

}  // namespace

std::string WriteMonitorMessage(int action, const char* message, unsigned short port) {
    try {
        Json::Value data(Json::objectValue);
        data["action"] = action;
        data["port"] = static_cast<int>(port);
        return styled_message(std::move(data), message);
    } catch (...) {
        return {};
    }
}

std::string WriteActionMessage(int action, const char* message) {
    try {
        Json::Value data(Json::objectValue);
        data["action"] = action;
        return styled_message(std::move(data), message);
    } catch (...) {
        return {};
    }
}

std::string WriteSiteStatusMessage(int action, int status, const char* message) {
    try {
        Json::Value data(Json::objectValue);
        data["action"] = action;
        data["site"]["status"] = status;
        return styled_message(std::move(data), message);
    } catch (...) {
        return {};
    }
}

}  // namespace VIZAvozuvov::IPC
