/* A PKCS#11 module for the tests: forwards every call to the module named by
 * ULVQUIB_TEST_REAL_MODULE (SoftHSM's by default) and counts wrong user PINs
 * per slot, so that the token reports the PIN states SoftHSM never reports:
 * CKF_USER_PIN_COUNT_LOW after one wrong PIN, CKF_USER_PIN_FINAL_TRY when one
 * try is left, CKF_USER_PIN_LOCKED when none is (ULVQUIB_TEST_PIN_TRIES, 3 by
 * default). A locked slot refuses every login with CKR_PIN_LOCKED. The count
 * lives in memory: each process starts with fresh tokens. It also counts the
 * C_Login calls, which tests read through ulvquib_test_login_calls(). */
#include <dlfcn.h>
#include <stdlib.h>
#include <p11-kit/pkcs11.h>

#define MAX_SLOTS 16

static CK_FUNCTION_LIST real;
static CK_FUNCTION_LIST wrapped;
static void *realHandle;
static struct {
  CK_SLOT_ID id;
  int wrong;
} counts[MAX_SLOTS];
static int loginCalls;

__attribute__((visibility("default"))) int ulvquib_test_login_calls(void) { return loginCalls; }

static int allowedTries(void) {
  const char *text = getenv("ULVQUIB_TEST_PIN_TRIES");
  int tries = text ? atoi(text) : 3;
  return tries > 0 ? tries : 3;
}

static int *wrongCount(CK_SLOT_ID slot) {
  for (int i = 0; i < MAX_SLOTS; ++i) {
    if (counts[i].id == slot + 1) return &counts[i].wrong;
    if (counts[i].id == 0) {
      counts[i].id = slot + 1;
      return &counts[i].wrong;
    }
  }
  return NULL;
}

static int *sessionWrongCount(CK_SESSION_HANDLE session) {
  CK_SESSION_INFO info;
  if (real.C_GetSessionInfo(session, &info) != CKR_OK) return NULL;
  return wrongCount(info.slotID);
}

static CK_RV wrappedGetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  CK_RV rv = real.C_GetTokenInfo(slot, info);
  int *wrong = wrongCount(slot);
  if (rv != CKR_OK || !wrong || *wrong == 0) return rv;
  int left = allowedTries() - *wrong;
  info->flags |= CKF_USER_PIN_COUNT_LOW;
  if (left == 1) info->flags |= CKF_USER_PIN_FINAL_TRY;
  if (left <= 0) info->flags |= CKF_USER_PIN_LOCKED;
  return rv;
}

static CK_RV wrappedLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  ++loginCalls;
  int *wrong = user == CKU_USER ? sessionWrongCount(session) : NULL;
  if (wrong && *wrong >= allowedTries()) return CKR_PIN_LOCKED;
  CK_RV rv = real.C_Login(session, user, pin, length);
  if (wrong && rv == CKR_PIN_INCORRECT) ++*wrong;
  if (wrong && (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN)) *wrong = 0;
  return rv;
}

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (!list) return CKR_ARGUMENTS_BAD;
  if (!realHandle) {
    const char *path = getenv("ULVQUIB_TEST_REAL_MODULE");
    realHandle = dlopen(path ? path : "/usr/lib/softhsm/libsofthsm2.so", RTLD_NOW | RTLD_LOCAL);
    if (!realHandle) return CKR_GENERAL_ERROR;
    CK_C_GetFunctionList getList = (CK_C_GetFunctionList)dlsym(realHandle, "C_GetFunctionList");
    CK_FUNCTION_LIST_PTR realList = NULL;
    if (!getList || getList(&realList) != CKR_OK || !realList) return CKR_GENERAL_ERROR;
    real = *realList;
    wrapped = real;
    wrapped.C_GetTokenInfo = wrappedGetTokenInfo;
    wrapped.C_Login = wrappedLogin;
  }
  *list = &wrapped;
  return CKR_OK;
}
