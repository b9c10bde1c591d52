// Account registration (-register): makes this computer and its account
// known to the backup server of a destination slot, and reports the outcome
// as numbered lines on standard output, which the daemon reads.
#pragma once

#include <atomic>
#include <string>

struct EngineContext;
struct CommandRun;

struct RegistrationRequest {
    std::string firstName, lastName, phone, email, billCode;
    bool quiet = false;   // no standard-output lines
    // For a slot of the storage service's registration style
    // (REGISTRATION_ENCIPHERED): register at the slot's own registration
    // host with a request enciphered under its transport key; otherwise
    // through the provider's registration server with a form.
    bool direct = false;
    // When given: the number of the first numbered line the registration
    // printed, or would have printed when quiet (0: registered). A caller
    // that registers quietly learns the outcome here.
    int* outcome = nullptr;
};

// 0 (the outcome is on standard output, and in *request.outcome); 1 when a
// storage-service slot's transport key could not be had for a direct
// registration.
int registerComputer(EngineContext* ctx, int slot, const RegistrationRequest& request);

// The registration of the run services (a take-over's re-registration): a
// quiet registration through the provider's server with the settings'
// contact texts. 0 when the server registered the computer, else the
// number of the line that says why not.
int reregisterComputer(EngineContext* ctx, int slot);

// The -register command: the slot of its word (1 when it names none of
// 0-7) with the contact texts of the settings.
int runRegistration(EngineContext* ctx, CommandRun* run);

// What a registration server's reply says (its leading "+OK" and the
// bracketed texts that follow).
enum RegistrationReplyKind {
    REPLY_CREATED,         // "[$create]" and a key text: a new account
    REPLY_REUSED,          // "[$reuse]" and a key text: an existing one
    REPLY_CREATED_NO_KEY,  // line 5
    REPLY_REUSED_NO_KEY,   // line 6
    REPLY_OK_MESSAGE,      // line 7: "+OK" with a message of the server
    REPLY_OK_NO_BRACKET,   // line 8
    REPLY_MESSAGE,         // line 9: a refusal with a message of the server
    REPLY_UNEXPECTED,      // line 10
};
struct RegistrationReply {
    RegistrationReplyKind kind = REPLY_UNEXPECTED;
    std::string text;  // the server's message, or the key text
};
RegistrationReply parseRegistrationReply(const std::string& reply);

// The wait after a reply whose key text fails the check (15 seconds; tests
// shorten it).
extern std::atomic<int> registrationGarbledWaitMs;
