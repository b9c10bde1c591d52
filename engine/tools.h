// The tool commands: the options that run right after the settings load,
// without the run preamble. Settings and credential maintenance, key and
// file tools, tests and database tools. Each returns the run's result;
// "carried" is the dispatcher's carried result (the settings-load result).
//
// Secret words (keys, passwords, master keys) are never written to a log
// line; the dispatcher has already read each one given as "-" from the
// standard input and keeps them out of its Debug lines.
#pragma once

struct EngineContext;
struct CommandRun;

// -settings key value: one setting, then the settings file is rewritten.
// Carried; -1 (the run ended here) when the pair is refused.
int toolSetSetting(EngineContext* ctx, CommandRun* run);
// -ini first last phone email organization billcode backupkeys: the write's
// result.
int toolSetUserFields(EngineContext* ctx, CommandRun* run);

// The credential stores; each the store's result, -3489 for a word that is
// not UTF-8.
int toolStoreEncryptionKey(EngineContext* ctx, CommandRun* run);  // -pwe key
int toolStoreMasterKey(EngineContext* ctx, CommandRun* run);      // -pwk key
int toolStoreSmtpPassword(EngineContext* ctx, CommandRun* run);   // -pws password
int toolStoreShareKey(EngineContext* ctx, CommandRun* run);       // -pwz key
int toolStoreSqlCredentials(EngineContext* ctx, CommandRun* run); // -pwq user password
int toolStoreIdentity(EngineContext* ctx, CommandRun* run);       // -ident account computer domain
// -pwp portal protocol host port version verifyhost: carried when a word is
// out of range, else write_portal's result.
int toolStorePortal(EngineContext* ctx, CommandRun* run);
// -pwr method slot label host account password reghost flags dataport
// regport [name]: the carried result, which takes the store's.
int toolStoreSlot(EngineContext* ctx, CommandRun* run);

// -dump masterkey and -keys masterkey: the settings or the key chain, with
// their secrets only for the right master key. Carried.
int toolDumpSettings(EngineContext* ctx, CommandRun* run);
int toolDumpKeyChain(EngineContext* ctx, CommandRun* run);

// Key and file tools. A wrong master key gives 2202.
int toolCompareKey(EngineContext* ctx, CommandRun* run);            // -comparekey file masterkey
int toolDecryptWithAccountKey(EngineContext* ctx, CommandRun* run); // -dkey file out masterkey
int toolDecryptForAccount(EngineContext* ctx, CommandRun* run);     // -drdb file out name account masterkey
int toolEncrypt(EngineContext* ctx, CommandRun* run);               // -enc source target
int toolDecrypt(EngineContext* ctx, CommandRun* run);               // -dec source target
int toolSha(EngineContext* ctx, CommandRun* run);                   // -sha file
int toolUnzip(EngineContext* ctx, CommandRun* run);                 // -unzip zip [folder]

// Tests.
int toolTestCommands(EngineContext* ctx, CommandRun* run);  // -testcommands: 0
int toolSqlTest(EngineContext* ctx, CommandRun* run);       // -sqltest: -1 or 0
int toolPerf(EngineContext* ctx, CommandRun* run);          // -perf: carried

// E-mail and the firewall test.
// -email [n]: a test message (n: the trace level n + 1); sendEmail's result.
int toolEmailTest(EngineContext* ctx, CommandRun* run);
// -support address: the support parcel; emailClientLogs's result.
int toolSupport(EngineContext* ctx, CommandRun* run);
// -firewall n: the firewall test (n is not used); 0.
int toolFirewall(EngineContext* ctx, CommandRun* run);

// Database tools and the legal texts.
int toolSqlShell(EngineContext* ctx, CommandRun* run);  // -db file: the shell's exit status
int toolReform(EngineContext* ctx, CommandRun* run);    // -reform: carried
int toolLegal(EngineContext* ctx, CommandRun* run);     // -legal: carried
