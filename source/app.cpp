#include "source/app.hpp"

#include "korvo_http_transport/http1/task_pool.hpp"
#include "korvo_http_transport/interfaces.hpp"
#include "logvane/log_functions.hpp"
#include "platform/exception.hpp"
#include "source/app/party_file.hpp"
#include "source/app/store.hpp"

#include <memory>
#include <mutex>

namespace app {

namespace {

// Guards every use of "data" and of the party files, so that no two POSTs for a party lose one
// of their entries and no read meets the store half-changed. Held only around file-system
// calls and in-memory work: never while logging or writing to a client, so no other lock is
// ever taken under it.
std::mutex storeLock;

void refuseLargeBody(const ServerHttpRequest& request) {
    // Checked before any byte of the body is read; the reader itself never reads past the
    // declared length, so this bounds what a POST can add.
    if (request.getHeaderAs("Content-Length", -1) > MAX_ENTRY_BODY_BYTES) {
        throw platform::Exception("The request body is longer than " +
                                  std::to_string(MAX_ENTRY_BODY_BYTES) + " bytes.");
    }
}

} // namespace

void AppHandler::handle(ServerHttpRequest& request, ServerHttpResponse& response) {
    response.headers.add("Access-Control-Allow-Origin", "*");
    response.headers.add("Access-Control-Allow-Methods", "*");
    response.headers.add("Access-Control-Allow-Headers", "Content-Type");
    if (request.method == "GET") {
        getEntries(request.getParamAs("party", ""), response);
        return;
    }
    if (request.method == "POST") {
        logvane::log_functions::info("Adding entry");
        refuseLargeBody(request);
        addEntry(korvo_http_data::json::readJsonBodyAs<Entry>(request));
    }
}

void getEntries(std::string_view partyName, ServerHttpResponse& response) {
    std::string fileText;
    {
        std::lock_guard lock(storeLock);
        if (!store::dataDirectoryExists()) {
            return;
        }
        fileText = store::readWholeFile(store::partyFilePath(partyName));
    }
    // The text is this request's own copy, so it is parsed without the lock and GETs of large
    // parties do not queue behind each other.
    response.writeBodyString(party_file::entriesAsCompactJson(fileText), "application/json");
}

void addEntry(const Entry& payload) {
    {
        std::lock_guard lock(storeLock);
        // Checked before "data" is made, so that a refused name leaves the disk untouched.
        std::string path = store::partyFilePath(payload.partyName);
        if (!store::dataDirectoryExists()) {
            store::createDataDirectory();
        }
        if (!store::fileExists(path)) {
            store::replaceFile(path, party_file::newPartyFileText());
        }
        std::string fileText = store::readWholeFile(path);
        store::replaceFile(path,
                           party_file::withEntryAppended(fileText, payload.name, payload.comment));
    }
    logvane::log_functions::info("Added entry.");
}

int main() {
    auto transportConfig = korvo_http_transport::http1::task_pool::defaultConfig();
    transportConfig.port = 8080;
    korvo_http_transport::http1::task_pool::TaskPoolHttp1Transport transport(
        std::make_shared<AppHandler>(), transportConfig);
    korvo_http_transport::interfaces::HttpTransport& server = transport;
    server.start();
    return 0;
}

} // namespace app
