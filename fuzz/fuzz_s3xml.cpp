// The S3 store's XML replies: a listing page and an error reply. The first
// byte picks the HTTP status of the error form.
#include <string>

#include "storage/s3api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    long status = 400 + data[0];
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

    S3ListPage page;
    S3Error error;
    if (s3ParseListPage(body, &page, &error)) {
        for (const S3Object& object : page.objects) (void)object.key.size();
    }
    S3Error reply;
    s3ErrorFromReply(status, body, &reply);
    return 0;
}
