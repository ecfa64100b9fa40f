#include "source/app.hpp"

#include "korvo_http_transport/http1/task_pool.hpp"
#include "korvo_http_transport/interfaces.hpp"
#include "logvane/log_functions.hpp"
#include "platform/exception.hpp"
#include "platform/spinning_mutex.hpp"
#include "source/app/group_commit.hpp"
#include "source/app/kept_buffer.hpp"
#include "source/app/party_file.hpp"
#include "source/app/store.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app {

namespace {

// Guards every use of "data" and of the party files, so that no two POSTs for a party lose one
// of their entries and no read meets the store half-changed. Held only around file-system
// calls and in-memory work: never while logging or writing to a client, so no other lock is
// ever taken under it. A GET holds it for a few system calls, which is less than putting a
// waiting worker to sleep and waking it again would cost, so waiters spin for a moment first:
// with five workers reading small parties, a sleeping lock took a third of the throughput.
platform::SpinningMutex storeLock;

// One POST's entry on its way into its party's file.
struct PendingEntry {
    const Entry* payload;
    std::string path;
    // Set by the batch that tried to write the entry, when that failed.
    std::exception_ptr failure = nullptr;
};

// A synced rewrite of a party file costs milliseconds, so the entries that arrive while one is
// under way are written by the next rewrite together. Each POST is still answered only once its
// entry is on disk.
group_commit::GroupCommit<PendingEntry> entryCommits;

// Each thread reads party files into one buffer and makes their new texts in another, kept
// between requests.
thread_local std::string threadFileText;
static_assert(store::READ_PADDING >= party_file::TEXT_PADDING,
              "files are read with the room past their end that the readers need");
thread_local std::string threadOutput;

// The party file at `path`, read into `storage`, with the room after it that the readers may
// read.
party_file::FileText readPartyFile(const std::string& path, std::string& storage) {
    std::string_view text = store::readWholeFile(path, storage);
    return {text, static_cast<std::size_t>(storage.data() + storage.size() - text.data())};
}

void appendToPartyFile(const std::string& path, std::span<const party_file::NewEntry> entries) {
    if (!store::dataDirectoryExists()) {
        store::createDataDirectory();
    }
    if (!store::fileExists(path)) {
        store::replaceFile(path, party_file::newPartyFileText());
    }
    kept_buffer::BufferLoan fileText(threadFileText);
    kept_buffer::BufferLoan output(threadOutput);
    store::replaceFile(path, party_file::withEntriesAppended(readPartyFile(path, fileText.get()),
                                                             entries, output.get()));
}

// One rewrite per party, with that party's entries in the order they came; a party whose file
// fails takes only its own entries down with it.
void commitEntries(std::span<PendingEntry* const> batch) noexcept {
    std::lock_guard lock(storeLock);
    for (std::size_t first = 0; first < batch.size(); ++first) {
        const std::string& path = batch[first]->path;
        bool partyDone = false;
        for (std::size_t earlier = 0; earlier < first && !partyDone; ++earlier) {
            partyDone = batch[earlier]->path == path;
        }
        if (partyDone) {
            continue;
        }
        try {
            std::vector<party_file::NewEntry> entries;
            for (std::size_t i = first; i < batch.size(); ++i) {
                if (batch[i]->path == path) {
                    entries.push_back({batch[i]->payload->name, batch[i]->payload->comment});
                }
            }
            appendToPartyFile(path, entries);
        } catch (...) {
            for (std::size_t i = first; i < batch.size(); ++i) {
                if (batch[i]->path == path) {
                    batch[i]->failure = std::current_exception();
                }
            }
        }
    }
}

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
    kept_buffer::BufferLoan body(threadOutput);
    std::string_view entries;
    {
        kept_buffer::BufferLoan fileText(threadFileText);
        party_file::FileText file;
        {
            std::lock_guard lock(storeLock);
            if (!store::dataDirectoryExists()) {
                return;
            }
            file = readPartyFile(store::partyFilePath(partyName), fileText.get());
        }
        // The text is this thread's own copy, so it is parsed without the lock and GETs of
        // large parties do not queue behind each other.
        entries = party_file::entriesAsCompactJson(file, body.get());
    } // a large party's text is let go before its answer, which a slow client may keep waiting
    response.writeBodyString(entries, "application/json");
}

void addEntry(const Entry& payload) {
    // Checked before the entry is queued, so that a refused name leaves the disk untouched.
    PendingEntry pending{.payload = &payload, .path = store::partyFilePath(payload.partyName)};
    entryCommits.submit(pending, commitEntries);
    if (pending.failure) {
        std::rethrow_exception(pending.failure);
    }
    logvane::log_functions::info("Added entry.");
}

int main() {
    kept_buffer::returnLargeBlocksToTheSystem();
    auto transportConfig = korvo_http_transport::http1::task_pool::defaultConfig();
    transportConfig.port = 8080;
    korvo_http_transport::http1::task_pool::TaskPoolHttp1Transport transport(
        std::make_shared<AppHandler>(), transportConfig);
    korvo_http_transport::interfaces::HttpTransport& server = transport;
    server.start();
    return 0;
}

} // namespace app
