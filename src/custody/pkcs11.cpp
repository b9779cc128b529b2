// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "custody/pkcs11.h"

#include <p11-kit/p11-kit.h>
#include <p11-kit/uri.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "files/files.h"
#include "files/fleet_key.h"
#include "fleet/keyring.h"

namespace {

// A PIN is a few dozen characters; a longer file is no PIN file.
constexpr size_t PIN_LIMIT = 256;

// One count for the process, whatever the module; atomic because sessions on several threads add
// to it.
std::atomic<uint64_t> call_count{0};

std::string reason(CK_RV rv)
{
    const char* text = p11_kit_strerror(rv);
    char code[24];
    std::snprintf(code, sizeof code, "0x%lx", static_cast<unsigned long>(rv));
    std::string out = std::string(text != nullptr ? text : "unknown error") + " (" + code + ")";
    // A module that keeps its tokens in files (SoftHSM2) fails so, and
    // says no more, when this user may not read or write them (a folder
    // of another user, a read-only file system).
    if (rv == CKR_GENERAL_ERROR) {
        out += ", as " + running_as() +
               ": a module that keeps its tokens in files needs them readable and writable by this user "
               "(SoftHSM2: the token folder its softhsm2.conf names, and each token's folder in it)";
    }
    return out;
}

// The text of a fixed-width, blank-padded field of a token's info.
std::string padded(const unsigned char* field, size_t size)
{
    std::string s(reinterpret_cast<const char*>(field), size);
    // For an all-blank field find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
    // string is erased and the result is empty.
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

// The PIN file of a pin-source: file:PATH, or a plain absolute PATH.
std::string pin_file(const std::string& source)
{
    const std::string scheme = "file:";
    std::string path = source.rfind(scheme, 0) == 0 ? source.substr(scheme.size()) : source;
    if (path.rfind("//", 0) == 0) {
        path = path.substr(2);  // file://PATH with no host
    }
    if (path.empty() || path[0] != '/') {
        input_error("pin-source is a file, file:/PATH, not " + source);
    }
    return path;
}

}  // namespace

// A module is initialised once in a process however many tokens name it:
// PKCS#11 allows one C_Initialize per process, and C_Finalize ends every
// session of the module, its other users' too.
struct pkcs11_token::module {
    std::string name;
    CK_FUNCTION_LIST* f = nullptr;

    // Runs when the last token or session that shares the module is gone. C_Finalize comes first,
    // since the function table belongs to the library that the release may unload.
    ~module()
    {
        f->C_Finalize(nullptr);
        p11_kit_module_release(f);
    }

    static std::shared_ptr<module> load(const std::string& name)
    {
        static std::mutex mutex;
        // Weak pointers, so that the table itself keeps no module running: once its users are
        // gone, the next load() of that name starts it afresh. The lock is held through
        // C_Initialize, so two threads cannot both start one name.
        static std::map<std::string, std::weak_ptr<module>> loaded;
        const std::lock_guard<std::mutex> lock(mutex);
        if (auto m = loaded[name].lock()) {
            return m;
        }
        // Unmanaged means that p11-kit does not start or share the module for us, so C_Initialize
        // and C_Finalize are this struct's own duty.
        CK_FUNCTION_LIST* f = p11_kit_module_load(name.c_str(), P11_KIT_MODULE_UNMANAGED);
        if (f == nullptr) {
            input_error("the PKCS#11 module " + name + " cannot be loaded: " + p11_kit_message());
        }
        CK_C_INITIALIZE_ARGS args{};
        // Lets the module lock with the system's own primitives; sessions on several threads call
        // into it at once.
        args.flags = CKF_OS_LOCKING_OK;
        const CK_RV rv = f->C_Initialize(&args);
        call_count++;
        if (rv != CKR_OK) {
            // Released by hand: no module object exists yet, and its destructor would also
            // finalize a module that never started.
            p11_kit_module_release(f);
            key_failure("the PKCS#11 module " + name + " did not start: " + reason(rv));
        }
        auto m = std::make_shared<module>();
        m->name = name;
        m->f = f;
        loaded[name] = m;
        return m;
    }
};

pkcs11_token::pkcs11_token(const std::string& text)
{
    if (text.rfind("pkcs11:", 0) != 0) {
        input_error("a token is named by a pkcs11: URI, not " + text);
    }
    // Owned from here on, because each refusal below leaves by an exception.
    std::unique_ptr<P11KitUri, decltype(&p11_kit_uri_free)> uri(p11_kit_uri_new(), p11_kit_uri_free);
    const int parsed = p11_kit_uri_parse(text.c_str(), P11_KIT_URI_FOR_OBJECT_ON_TOKEN_AND_MODULE, uri.get());
    if (parsed != P11_KIT_URI_OK) {
        input_error("the pkcs11: URI cannot be read: " + std::string(p11_kit_uri_message(parsed)));
    }
    if (p11_kit_uri_any_unrecognized(uri.get()) != 0) {
        input_error("the pkcs11: URI has an attribute that is not understood");
    }
    if (p11_kit_uri_get_pin_value(uri.get()) != nullptr) {
        input_error("the pkcs11: URI holds its PIN (pin-value); give a pin-source file instead, which a "
                    "command line or a process list does not show");
    }
    const char* path = p11_kit_uri_get_module_path(uri.get());
    const char* module_name = p11_kit_uri_get_module_name(uri.get());
    if (path == nullptr && module_name == nullptr) {
        input_error("the pkcs11: URI names no module: add ?module-path=/path/to/module.so");
    }
    const CK_ATTRIBUTE* object = p11_kit_uri_get_attribute(uri.get(), CKA_LABEL);
    if (object == nullptr || object->ulValueLen == 0) {
        input_error("the pkcs11: URI names no object: add ;object=LABEL, the label of the fleet's keys");
    }
    // The attribute's value is counted, not NUL-terminated, hence the explicit length.
    label_.assign(static_cast<const char*>(object->pValue), object->ulValueLen);
    const char* pin_source = p11_kit_uri_get_pin_source(uri.get());
    if (pin_source == nullptr) {
        input_error("the pkcs11: URI has no pin-source: add &pin-source=file:/path/to/pin");
    }
    pin_ = read_secret_file(pin_file(pin_source), PIN_LIMIT, "the token's PIN");
    // Editors end a file with a line end that is no part of the PIN: "4711\r\n" becomes "4711".
    // Blanks stay, as they may belong to it.
    while (!pin_.empty() && (pin_.back() == '\n' || pin_.back() == '\r')) {
        pin_.pop_back();
    }
    if (pin_.empty() || pin_.size() > PIN_LIMIT) {
        input_error(std::string(pin_source) + ": a PIN file holds 1 to 256 bytes and a line end");
    }

    // A module path wins over a module name when the URI has both. The URI and the PIN file have
    // been checked by now, so a mistake in them never starts a module.
    module_ = module::load(path != nullptr ? path : module_name);
    CK_FUNCTION_LIST* f = module_->f;
    CK_ULONG count = 0;
    // The first call asks for the count and the second fills the list; the resize follows the
    // second count, which may be smaller. CK_TRUE limits both to slots with a token present.
    CK_RV rv = f->C_GetSlotList(CK_TRUE, nullptr, &count);
    std::vector<CK_SLOT_ID> slots(count);
    if (rv == CKR_OK && count > 0) {
        rv = f->C_GetSlotList(CK_TRUE, slots.data(), &count);
        slots.resize(count);
    }
    call_count += 2;
    if (rv != CKR_OK) {
        key_failure("the PKCS#11 module " + module_->name + " lists no slots: " + reason(rv));
    }
    std::vector<std::string> matching;
    for (const CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info{};
        call_count++;
        // A slot whose token gives no info is passed over, so one bad reader does not hide the
        // token wanted. slot_ holds the last match, which is the right one because just a single
        // match gets past the check below.
        if (f->C_GetTokenInfo(slot, &info) == CKR_OK && p11_kit_uri_match_token_info(uri.get(), &info) == 1) {
            slot_ = slot;
            matching.push_back(padded(info.label, sizeof info.label));
        }
    }
    if (matching.size() != 1) {
        input_error(matching.empty() ? "no token of " + module_->name + " matches the pkcs11: URI"
                                     : std::to_string(matching.size()) +
                                           " tokens match the pkcs11: URI; name one (token=, serial=)");
    }
    name_ = "token " + matching[0] + ", object " + label_;
}

pkcs11_token::~pkcs11_token() = default;

std::unique_ptr<pkcs11_session> pkcs11_token::open_session(bool read_write) const
{
    CK_FUNCTION_LIST* f = module_->f;
    CK_SESSION_HANDLE h = 0;
    const CK_FLAGS flags = CKF_SERIAL_SESSION | (read_write ? CKF_RW_SESSION : 0);
    call_count++;
    const CK_RV opened = f->C_OpenSession(slot_, flags, nullptr, nullptr, &h);
    if (opened != CKR_OK) {
        key_failure(name_ + ": no session: " + reason(opened));
    }
    // Made before the login so that the handle has an owner: if the login fails, the exception
    // closes the session.
    auto s = std::make_unique<pkcs11_session>(module_, f, h, name_);
    // The login is the token's, shared by the process's sessions: another
    // session may hold it already.
    const CK_RV rv = s->counted(f->C_Login(h, CKU_USER, const_cast<uint8_t*>(pin_.data()), pin_.size()));
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED || rv == CKR_PIN_EXPIRED) {
        key_failure(name_ + ": the token refused the PIN: " + reason(rv));
    }
    if (rv != CKR_USER_ALREADY_LOGGED_IN) {
        s->check("C_Login", rv);
    }
    return s;
}

uint64_t pkcs11_token::calls()
{
    return call_count.load();
}

// Takes over the open handle. The module comes as shared_ptr<void> because its type is private to
// pkcs11_token; the last owner still runs the module's real destructor.
pkcs11_session::pkcs11_session(std::shared_ptr<void> module, CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h,
                               std::string token)
    : module_(std::move(module)), f_(f), h_(h), token_(std::move(token))
{
}

pkcs11_session::~pkcs11_session()
{
    // The result is dropped, since a destructor must not throw and a removed token may well fail
    // here. module_ is released after this body, so the module is still running for the call.
    counted(f_->C_CloseSession(h_));
}

// The argument is evaluated first, so the module has already been called when the count rises, and
// failed calls count too.
CK_RV pkcs11_session::counted(CK_RV rv) const
{
    call_count++;
    return rv;
}

void pkcs11_session::check(const char* function, CK_RV rv) const
{
    if (rv != CKR_OK) {
        key_failure(token_ + ": " + function + " failed: " + reason(rv));
    }
}

std::vector<CK_OBJECT_HANDLE> pkcs11_session::find(std::vector<CK_ATTRIBUTE> match) const
{
    check("C_FindObjectsInit", counted(f_->C_FindObjectsInit(h_, match.data(), match.size())));
    // Room for two is enough to tell none, one and more than one apart.
    std::vector<CK_OBJECT_HANDLE> found(2);
    CK_ULONG count = 0;
    const CK_RV rv = counted(f_->C_FindObjects(h_, found.data(), found.size(), &count));
    // Ends the search before its result is checked: if check() threw first, the search would stay
    // active and the session's next C_FindObjectsInit would be refused.
    counted(f_->C_FindObjectsFinal(h_));
    check("C_FindObjects", rv);
    found.resize(count);
    return found;
}

// PKCS#11 uses one non-const pointer for values it reads and values it writes. Cast const data
// just for templates the module reads; the buffer must outlive the attribute.
CK_ATTRIBUTE attribute_bytes(CK_ATTRIBUTE_TYPE type, const void* data, size_t size)
{
    return {type, const_cast<void*>(data), size};
}
