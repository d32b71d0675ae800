// The COM layer: BSTR, VARIANT and SAFEARRAY ownership, VARIANT conversion,
// the holders, and creating component objects from their registration.
#include "com_fixture/fixture.h"
#include "platform/com/bstr.h"
#include "platform/com/runtime.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>

using testenv::ScopedEnv;
using testenv::TempDir;

namespace {

// The returned variant owns the text allocated here, so whoever receives it must VariantClear it
// or pass it to something that takes it over, as arrayOf does.
VARIANT bstrVariant(const wchar_t* text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(text);
  return v;
}

// The number goes into lVal whatever vt says, so vt must be a type that keeps its value there,
// such as VT_I4 or VT_INT. Nothing is allocated, so these variants need no VariantClear.
VARIANT numberVariant(VARTYPE vt, int32_t value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  v.lVal = value;
  return v;
}

VARIANT boolVariant(VARIANT_BOOL value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = value;
  return v;
}

// The length comes from the BSTR itself rather than from a search for a terminator. vt is not
// checked: call this only on a variant known to hold VT_BSTR.
std::wstring textOf(const VARIANT& v) { return std::wstring(v.bstrVal, SysStringLen(v.bstrVal)); }

// An array of VARIANTs with indexes first .. first + values - 1.
SAFEARRAY* arrayOf(int32_t first, std::initializer_list<VARIANT> values) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, first, static_cast<uint32_t>(values.size()));
  int32_t index = first;
  // Takes over the values passed in. SafeArrayPutElement stores a deep copy, so the caller's text
  // or nested array is still owned by v and is freed right after. The caller must not use or clear
  // those values again.
  for (VARIANT v : values) {
    EXPECT_EQ(SafeArrayPutElement(array, &index, &v), S_OK);
    VariantClear(&v);
    ++index;
  }
  return array;
}

// Wraps the array without copying it. From here on VariantClear on the result destroys the array,
// so it must not be destroyed separately.
VARIANT arrayVariant(SAFEARRAY* array) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_VARIANT;
  v.parray = array;
  return v;
}

// The index is the array's own, counted from its lower bound, not from zero. SafeArrayGetElement
// hands out a copy, which is cleared once its text has been moved into a std::wstring.
std::wstring elementText(SAFEARRAY* array, int32_t index) {
  VARIANT element;
  VariantInit(&element);
  EXPECT_EQ(SafeArrayGetElement(array, &index, &element), S_OK);
  EXPECT_EQ(element.vt, VT_BSTR);
  std::wstring text = textOf(element);
  VariantClear(&element);
  return text;
}

}  // namespace

TEST(BstrHolder, AppendingMakesANewTextAndLeavesSharersAlone) {
  _bstr_t a(L"ab");
  _bstr_t shared = a;
  // Both holders have the same text at this point, so appending has to build a new one. Writing in
  // place would make shared read "abc" too.
  a += _bstr_t(L"c");
  EXPECT_STREQ(a.wide(), L"abc");
  EXPECT_EQ(a.length(), 3u);
  EXPECT_STREQ(shared.wide(), L"ab");
  a += _bstr_t();
  EXPECT_STREQ(a.wide(), L"abc");
  // Source and target are the same holder here, so the old text has to stay alive until both
  // halves are joined.
  a += a;
  EXPECT_STREQ(a.wide(), L"abcabc");
  _bstr_t empty;
  empty += _bstr_t(L";");
  EXPECT_STREQ(empty.wide(), L";");
}

TEST(Variant, CopiesOwnTheirTextsAndArraysDeeply) {
  VARIANT text = bstrVariant(L"card");
  // The target starts out with a text so that the copy has an old value to free. No expectation
  // notices a leak here; only a leak checker would.
  VARIANT copy = bstrVariant(L"old text that the copy frees");
  ASSERT_EQ(VariantCopy(&copy, &text), S_OK);
  EXPECT_NE(copy.bstrVal, text.bstrVal);
  EXPECT_EQ(textOf(copy), L"card");
  // Copying a variant onto itself must not clear the target first, since that would free the very
  // text about to be read.
  EXPECT_EQ(VariantCopy(&copy, &copy), S_OK);
  VariantClear(&copy);
  EXPECT_EQ(copy.vt, VT_EMPTY);

  // A list with a text at index 0 and, at index 1, another array whose indexes start at 5, so the
  // copy has to go down more than one level.
  VARIANT list = arrayVariant(arrayOf(0, {bstrVariant(L"a"), arrayVariant(arrayOf(5, {bstrVariant(L"inner")}))}));
  VARIANT listCopy;
  VariantInit(&listCopy);
  ASSERT_EQ(VariantCopy(&listCopy, &list), S_OK);
  ASSERT_NE(listCopy.parray, list.parray);
  int32_t first = 0;
  VARIANT changed = bstrVariant(L"changed");
  // Changing one array and reading both shows that they share no elements. The put copies its
  // value, so changed still owns its text and is cleared below.
  ASSERT_EQ(SafeArrayPutElement(listCopy.parray, &first, &changed), S_OK);
  EXPECT_EQ(elementText(list.parray, 0), L"a");
  EXPECT_EQ(elementText(listCopy.parray, 0), L"changed");
  VariantClear(&changed);
  VariantClear(&list);
  VariantClear(&listCopy);
  VariantClear(&text);
}

TEST(Variant, UnknownTypesAreRefusedAndLeftAlone) {
  VARIANT odd;
  VariantInit(&odd);
  // A type number the layer refuses. Since VariantClear will not touch it, odd must never be given
  // anything that needs freeing.
  odd.vt = 999;
  VARIANT dest = bstrVariant(L"kept");
  EXPECT_EQ(VariantClear(&odd), DISP_E_BADVARTYPE);
  EXPECT_EQ(odd.vt, 999);
  EXPECT_EQ(VariantCopy(&dest, &odd), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantChangeType(&dest, &odd, 0, VT_BSTR), DISP_E_BADVARTYPE);
  // Holds only if the source's type is checked before the target is cleared; the other order would
  // lose the text on a failed copy or conversion.
  EXPECT_EQ(textOf(dest), L"kept");
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
  EXPECT_EQ(VariantCopy(nullptr, &dest), E_INVALIDARG);
  VariantClear(&dest);
}

struct ToTextCase {
  VARIANT source;
  uint16_t flags;
  const wchar_t* text;
};

TEST(VariantChangeType, PrintsNumbersAndBooleansAsAutomationDoes) {
  // VARIANT_TRUE is -1, hence "-1" unless a flag asks for words. INT32_MIN is listed because its
  // magnitude does not fit in an int32_t, which breaks printing by negation. VARIANT{} is VT_EMPTY
  // and gives an empty text, which must still be an allocated BSTR and not null. No source here
  // owns anything, so none is cleared.
  const ToTextCase cases[] = {
      {numberVariant(VT_I4, 42), 0, L"42"},
      {numberVariant(VT_I4, -7), 0, L"-7"},
      {numberVariant(VT_INT, INT32_MIN), 0, L"-2147483648"},
      {numberVariant(VT_I4, INT32_MAX), 0, L"2147483647"},
      {boolVariant(VARIANT_TRUE), 0, L"-1"},
      {boolVariant(VARIANT_FALSE), 0, L"0"},
      {boolVariant(VARIANT_TRUE), VARIANT_ALPHABOOL, L"True"},
      {boolVariant(VARIANT_FALSE), VARIANT_ALPHABOOL, L"False"},
      {boolVariant(VARIANT_TRUE), VARIANT_LOCALBOOL, L"True"},
      {VARIANT{}, 0, L""},
  };
  for (const ToTextCase& c : cases) {
    VARIANT out = bstrVariant(L"replaced");
    ASSERT_EQ(VariantChangeType(&out, &c.source, c.flags, VT_BSTR), S_OK) << c.text;
    EXPECT_EQ(out.vt, VT_BSTR);
    ASSERT_NE(out.bstrVal, nullptr) << c.text;
    EXPECT_EQ(textOf(out), c.text);
    VariantClear(&out);
  }
}

TEST(VariantChangeType, ConvertsInPlaceAndRefusesWhatItCannotConvert) {
  VARIANT v = numberVariant(VT_I4, 5);
  // Source and target are one variant, so the number must be read before the text overwrites it.
  // The second call converts text to text and must not free what it is copying.
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
  EXPECT_EQ(textOf(v), L"5");
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
  EXPECT_EQ(textOf(v), L"5");

  VARIANT list = arrayVariant(arrayOf(0, {numberVariant(VT_I4, 1)}));
  VARIANT number = numberVariant(VT_I4, 1);
  // An array has no text form, and VT_BOOL is refused as a target even for a plain number. Both
  // failures must leave the "5" in v.
  EXPECT_EQ(VariantChangeType(&v, &list, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeType(&v, &number, 0, VT_BOOL), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(textOf(v), L"5");
  VariantClear(&list);
  VariantClear(&v);
}

TEST(SafeArray, KeepsItsBoundsAndOwnsItsElements) {
  // Three values from index 1 give the upper bound 1 + 3 - 1 = 3.
  SAFEARRAY* array = arrayOf(1, {bstrVariant(L"a"), numberVariant(VT_I4, 5), VARIANT{}});
  ASSERT_NE(array, nullptr);
  int32_t low = 0, high = 0;
  EXPECT_EQ(SafeArrayGetLBound(array, 1, &low), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(array, 1, &high), S_OK);
  EXPECT_EQ(low, 1);
  EXPECT_EQ(high, 3);
  EXPECT_EQ(elementText(array, 1), L"a");
  VARIANT element;
  VariantInit(&element);
  int32_t index = 2;
  ASSERT_EQ(SafeArrayGetElement(array, &index, &element), S_OK);
  EXPECT_EQ(element.vt, VT_I4);
  EXPECT_EQ(element.lVal, 5);
  index = 3;
  ASSERT_EQ(SafeArrayGetElement(array, &index, &element), S_OK);
  EXPECT_EQ(element.vt, VT_EMPTY);

  // Replacing an element frees the text it held.
  VARIANT replacement = bstrVariant(L"b");
  index = 1;
  ASSERT_EQ(SafeArrayPutElement(array, &index, &replacement), S_OK);
  EXPECT_EQ(elementText(array, 1), L"b");
  VariantClear(&replacement);

  // 0 and 4 lie just outside 1..3. The extremes catch careless arithmetic: INT32_MIN minus the
  // lower bound 1 does not fit in an int32_t.
  for (int32_t outside : {0, 4, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(SafeArrayGetElement(array, &outside, &element), DISP_E_BADINDEX) << outside;
    EXPECT_EQ(SafeArrayPutElement(array, &outside, &element), DISP_E_BADINDEX) << outside;
  }
  // Dimensions are numbered from 1 and this array has one, so both 2 and 0 are out of range.
  EXPECT_EQ(SafeArrayGetLBound(array, 2, &low), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetUBound(array, 0, &high), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetLBound(nullptr, 1, &low), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetElement(array, nullptr, &element), E_INVALIDARG);
  EXPECT_EQ(SafeArrayDestroy(array), S_OK);
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

TEST(SafeArray, EmptyArraysAndBoundsAtTheLimits) {
  SAFEARRAY* empty = SafeArrayCreateVector(VT_VARIANT, 0, 0);
  ASSERT_NE(empty, nullptr);
  int32_t low = 1, high = 1;
  SafeArrayGetLBound(empty, 1, &low);
  SafeArrayGetUBound(empty, 1, &high);
  EXPECT_EQ(low, 0);
  // With no elements the upper bound is one below the lower: 0 + 0 - 1 = -1. A loop from low to
  // high then runs zero times.
  EXPECT_EQ(high, -1);
  SafeArrayDestroy(empty);

  // The one element sits at INT32_MAX. Adding the count before subtracting 1 would overflow in 32
  // bits on the way to a valid bound.
  SAFEARRAY* last = SafeArrayCreateVector(VT_VARIANT, INT32_MAX, 1);
  ASSERT_NE(last, nullptr);
  SafeArrayGetUBound(last, 1, &high);
  EXPECT_EQ(high, INT32_MAX);
  SafeArrayDestroy(last);

  // The upper bounds would be INT32_MAX + 1 and INT32_MIN - 1, neither of which an int32_t can
  // hold. The third call is refused for its element type.
  EXPECT_EQ(SafeArrayCreateVector(VT_VARIANT, INT32_MAX, 2), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_VARIANT, INT32_MIN, 0), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_BSTR, 0, 1), nullptr);
}

TEST(VariantHolder, CopiesAttachesAndDetaches) {
  VARIANT raw = bstrVariant(L"x");
  _variant_t copied(raw);
  EXPECT_NE(copied.bstrVal, raw.bstrVal);
  // Passing false takes the value over instead of copying it and leaves raw empty, so raw needs no
  // VariantClear afterwards.
  _variant_t attached(raw, false);
  EXPECT_EQ(raw.vt, VT_EMPTY);
  EXPECT_EQ(textOf(attached), L"x");

  _variant_t assigned;
  assigned = attached;
  EXPECT_NE(assigned.bstrVal, attached.bstrVal);
  EXPECT_EQ(textOf(assigned), L"x");

  // Detach gives the text to taken, which must now be cleared by hand; the holder is left empty.
  VARIANT taken = assigned.Detach();
  EXPECT_EQ(assigned.vt, VT_EMPTY);
  VariantClear(&taken);

  // GetAddress drops the held value first, so a callee can write through the pointer without
  // leaking the old text. The holder owns whatever is written there.
  VARIANT* out = copied.GetAddress();
  EXPECT_EQ(out->vt, VT_EMPTY);
  *out = bstrVariant(L"filled by a callee");

  VARIANT odd;
  VariantInit(&odd);
  odd.vt = 999;
  // A constructor cannot return an HRESULT, so the failed copy arrives as a _com_error carrying
  // the code.
  try {
    _variant_t refused(odd);
    FAIL() << "no COM error";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), DISP_E_BADVARTYPE);
  }
}

TEST(Guid, ComparesAllSixteenBytes) {
  GUID other = IID_IUnknown;
  EXPECT_TRUE(other == IID_IUnknown);
  // Flips a single bit in the very last byte, which a comparison that stops early would miss.
  other.Data4[7] ^= 1;
  EXPECT_TRUE(other != IID_IUnknown);
  EXPECT_FALSE(IsEqualGUID(IID_IUnknown, IID_IDispatch));
  EXPECT_FALSE(GUID_NULL == IID_IUnknown);
}

namespace {

// A registration file is named after the class id in braces; its content is the library's path on
// one line, as registerClass writes it.
const char* kFixtureReg = "{5E0C7A10-2B4D-4F6E-9A1B-3C5D7E9F1A2B}.reg";
// {5E0C7A1F-...}: registered to the fixture's library, which does not serve it.
constexpr CLSID CLSID_NotServed = {0x5E0C7A1F, 0x2B4D, 0x4F6E, {0x9A, 0x1B, 0x3C, 0x5D, 0x7E, 0x9F, 0x1A, 0x2B}};
const char* kNotServedReg = "{5E0C7A1F-2B4D-4F6E-9A1B-3C5D7E9F1A2B}.reg";

// Calls an object the way a binary client does: its first word points to a table of function
// pointers, and the object itself is passed as the first argument. Nothing checks Fn against the
// real signature, so a wrong slot or type is undefined behaviour.
template <class Fn>
Fn slotOf(void* object, size_t slot) {
  return reinterpret_cast<Fn>((*static_cast<void***>(object))[slot]);
}

// Counts the loaded objects whose recorded name equals path exactly, so another spelling of the
// same file is not counted. The callback has no captures because the C interface needs a plain
// function pointer; returning 0 keeps the walk going.
int timesLoaded(const char* path) {
  struct Search {
    std::string name;
    int count = 0;
  } search{path};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (info->dlpi_name && s->name == info->dlpi_name) ++s->count;
        return 0;
      },
      &search);
  return search.count;
}

// Each test runs on an initialised thread with its own registration folder. comDir must stay below
// dir: members are built in order, and it reads dir's path. Both exist before SetUp runs.
class ComCreation : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
  void TearDown() override { CoUninitialize(); }

  void registerClass(const char* file, const std::string& library) { testenv::writeFile(dir / file, library + "\n"); }

  HRESULT create(REFCLSID clsid, REFIID iid, void** object, uint32_t context = CLSCTX_ALL) {
    return CoCreateInstance(clsid, nullptr, context, iid, object);
  }

  TempDir dir;
  ScopedEnv comDir{"ULVQUIB_COM_DIR", dir.path()};
};

}  // namespace

TEST_F(ComCreation, CreatesARegisteredComponentWithItsSlotsInOrder) {
  registerClass(kFixtureReg, COM_FIXTURE_LIB);
  void* raw = nullptr;
  ASSERT_EQ(create(CLSID_Fixture, IID_IUnknown, &raw), S_OK);
  auto* unknown = static_cast<IUnknown*>(raw);
  EXPECT_EQ(OleRun(unknown), S_OK);

  // A non-null marker, so the test sees that a failed QueryInterface really writes null.
  void* found = reinterpret_cast<void*>(1);
  EXPECT_EQ(unknown->QueryInterface(GUID_NULL, &found), E_NOINTERFACE);
  EXPECT_EQ(found, nullptr);
  // This adds a second reference and the Release below drops the first, leaving one. That is why
  // slot 1 (AddRef) then answers 2, slot 2 (Release) answers 1, and the final Release 0, after
  // which found is dead.
  ASSERT_EQ(unknown->QueryInterface(IID_IFixture, &found), S_OK);
  unknown->Release();

  // The table of function pointers: IUnknown 0-2, IDispatch 3-6, own members from 7.
  EXPECT_EQ(slotOf<uint32_t (*)(void*)>(found, 1)(found), 2u);
  EXPECT_EQ(slotOf<uint32_t (*)(void*)>(found, 2)(found), 1u);
  uint32_t typeInfos = 9;
  EXPECT_EQ(slotOf<HRESULT (*)(void*, uint32_t*)>(found, 3)(found, &typeInfos), S_OK);
  EXPECT_EQ(typeInfos, 0u);
  int32_t serial = 0;
  EXPECT_EQ(slotOf<HRESULT (*)(void*, int32_t*)>(found, 7)(found, &serial), S_OK);
  EXPECT_GE(serial, 1);
  EXPECT_EQ(slotOf<uint32_t (*)(void*)>(found, 2)(found), 0u);
}

TEST_F(ComCreation, LoadsEachLibraryOnceForEveryObject) {
  registerClass(kFixtureReg, COM_FIXTURE_LIB);
  int32_t serials[2] = {};
  for (int32_t& serial : serials) {
    IFixture* fixture = nullptr;
    ASSERT_EQ(create(CLSID_Fixture, IID_IFixture, reinterpret_cast<void**>(&fixture)), S_OK);
    fixture->Serial(&serial);
    fixture->Release();
  }
  // Consecutive serials show that both objects drew on the same counter, so the library was not
  // loaded afresh between them.
  EXPECT_EQ(serials[1], serials[0] + 1);
  EXPECT_EQ(timesLoaded(COM_FIXTURE_LIB), 1);
}

TEST_F(ComCreation, ARelativeRegistrationIsTakenFromTheComFolder) {
  // The registration holds only a bare file name, so creation works only if that name is looked up
  // in the folder where this link is placed.
  ASSERT_EQ(symlink(COM_FIXTURE_LIB, (dir / "fixture.so").c_str()), 0);
  registerClass(kFixtureReg, "fixture.so");
  void* object = nullptr;
  ASSERT_EQ(create(CLSID_Fixture, IID_IDispatch, &object), S_OK);
  static_cast<IDispatch*>(object)->Release();
}

TEST_F(ComCreation, FailuresAnswerTheCodesOfCom) {
  // Only the other class is registered at first, so the first attempt below finds the folder in
  // use but no entry for its own id.
  registerClass(kNotServedReg, COM_FIXTURE_LIB);
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(create(CLSID_Fixture, IID_IUnknown, &object), REGDB_E_CLASSNOTREG) << "unregistered";
  EXPECT_EQ(object, nullptr);

  registerClass(kFixtureReg, dir / "missing.so");
  EXPECT_EQ(create(CLSID_Fixture, IID_IUnknown, &object), REGDB_E_CLASSNOTREG) << "no library";
  testenv::writeFile(dir / "garbage.so", "not a library");
  registerClass(kFixtureReg, dir / "garbage.so");
  EXPECT_EQ(create(CLSID_Fixture, IID_IUnknown, &object), REGDB_E_CLASSNOTREG) << "not loadable";
  // This library loads but offers no factory, which is told apart from a file that is missing or
  // cannot be loaded.
  registerClass(kFixtureReg, COM_NOFACTORY_LIB);
  EXPECT_EQ(create(CLSID_Fixture, IID_IUnknown, &object), CO_E_ERRORINDLL) << "no factory";
  EXPECT_EQ(object, nullptr);

  // The registration leads to a working library, and the refusal comes from there because it does
  // not serve this id.
  EXPECT_EQ(create(CLSID_NotServed, IID_IUnknown, &object), CLASS_E_CLASSNOTAVAILABLE);
  // Restores a good registration so that the failures below come from the arguments alone.
  registerClass(kFixtureReg, COM_FIXTURE_LIB);
  EXPECT_EQ(create(CLSID_Fixture, GUID_NULL, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(create(CLSID_Fixture, IID_IUnknown, &object, CLSCTX_LOCAL_SERVER), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(create(CLSID_Fixture, IID_IUnknown, nullptr), E_POINTER);
  // Not a real object, just a non-null pointer. Aggregation must therefore be refused before
  // anything is called through it.
  IUnknown* outer = reinterpret_cast<IUnknown*>(&object);
  EXPECT_EQ(CoCreateInstance(CLSID_Fixture, outer, CLSCTX_ALL, IID_IUnknown, &object), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(OleRun(nullptr), E_INVALIDARG);
}

TEST_F(ComCreation, EachThreadMustInitialiseFirst) {
  registerClass(kFixtureReg, COM_FIXTURE_LIB);
  // SetUp has already initialised this thread, hence S_FALSE. That call still counts and needs its
  // own CoUninitialize, leaving SetUp's for TearDown.
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  CoUninitialize();
  // Initialisation belongs to a thread: this one starts without it although the main thread has
  // it, and loses it again after its own CoUninitialize. An ASSERT in here leaves only the lambda,
  // not the test.
  std::thread other([] {
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_Fixture, nullptr, CLSCTX_ALL, IID_IUnknown, &object), CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_Fixture, nullptr, CLSCTX_ALL, IID_IUnknown, &object), S_OK);
    static_cast<IUnknown*>(object)->Release();
    CoUninitialize();
    EXPECT_EQ(CoCreateInstance(CLSID_Fixture, nullptr, CLSCTX_ALL, IID_IUnknown, &object), CO_E_NOTINITIALIZED);
  });
  other.join();
}
