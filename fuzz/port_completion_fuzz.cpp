// Arbitrary port names and friendly names through the completion rules: every completed record
// has a name to open and a display name, and a derived COM name is "COM" and digits only.

#include "fuzz/fuzz_require.h"
#include "transport/ser_info.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    // Three fields separated by NUL bytes: port name, display name, description.
    std::string fields[3];
    int n = 0;
    for (size_t i = 0; i < nSize; ++i) {
        if (pData[i] == 0 && n < 2)
            ++n;
        else
            fields[n].push_back(static_cast<char>(pData[i]));
    }
    CSerInfoArray list(1);
    list[0].strCom = fields[0];
    list[0].strDisplayName = fields[1];
    list[0].strDescription = fields[2];
    CompletePortRecords(list);

    const SSerInfo& r = list[0];
    Require(!fields[0].empty() || !fields[1].empty() || r.strCom.empty());
    Require(r.strDisplayName == (fields[1].empty() ? fields[0] : fields[1]));
    if (!fields[0].empty())
        Require(r.strCom == fields[0]);
    else if (r.strCom != r.strDisplayName) {
        Require(r.strCom.size() > 3 && r.strCom.compare(0, 3, "COM") == 0);
        for (size_t i = 3; i < r.strCom.size(); ++i)
            Require(r.strCom[i] >= '0' && r.strCom[i] <= '9');
    }
    if (!fields[2].empty())
        Require(r.strDescription == fields[2]);
    else
        Require(r.strDisplayName.compare(0, r.strDescription.size(), r.strDescription) == 0);
    return 0;
}
