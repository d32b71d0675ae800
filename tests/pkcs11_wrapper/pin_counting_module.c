/* A PKCS#11 module for the tests: forwards every call to the module named by
 * ULVQUIB_TEST_REAL_MODULE (SoftHSM's by default) and counts wrong user PINs
 * per slot, so that the token reports the PIN states SoftHSM never reports:
 * CKF_USER_PIN_COUNT_LOW after one wrong PIN, CKF_USER_PIN_FINAL_TRY when one
 * try is left, CKF_USER_PIN_LOCKED when none is (ULVQUIB_TEST_PIN_TRIES, 3 by
 * default). A locked slot refuses every login with CKR_PIN_LOCKED. The count
 * lives in memory: each process starts with fresh tokens. It also counts the
 * C_Login calls, which tests read through ulvquib_test_login_calls(), and
 * every call of the function list, which benchmarks read by name through
 * ulvquib_test_pkcs11_calls() (NULL: all of them). */
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <p11-kit/pkcs11.h>

/* The number of distinct slots that can be tracked. A further slot gets no count, and its logins
   and token flags then pass through unchanged. */
#define MAX_SLOTS 16

/* The real module's function table, copied by value. The PIN code calls it directly, so its own
   C_GetSessionInfo lookups do not show up in the call counts. */
static CK_FUNCTION_LIST real;
/* The middle layer: the real table with C_GetTokenInfo and C_Login replaced by the functions that
   keep the PIN counts. */
static CK_FUNCTION_LIST pinWrapped;
/* The outer table that callers receive. A C_Login call goes from counted_C_Login through
   pinWrapped to wrappedLogin, and from there to the real C_Login unless the slot is locked. */
static CK_FUNCTION_LIST wrapped;
/* Stays open for the life of the process, since the copied tables point into that library. */
static void *realHandle;
/* Stores the slot number plus one, so that the zero of static storage means a free entry even
   though 0 is a valid slot id. */
static struct {
  CK_SLOT_ID id;
  int wrong;
} counts[MAX_SLOTS];
/* Counts attempts, including those refused as locked and those for other user types. */
static int loginCalls;

__attribute__((visibility("default"))) int ulvquib_test_login_calls(void) { return loginCalls; }

/* Read from the environment at each use, so a change of the variable takes effect at the next
   login or token query. Text without a leading number makes atoi return 0, and 0 or a negative
   number falls back to 3, so the result is at least 1. */
static int allowedTries(void) {
  const char *text = getenv("ULVQUIB_TEST_PIN_TRIES");
  int tries = text ? atoi(text) : 3;
  return tries > 0 ? tries : 3;
}

/* Finds the slot's count or claims the first free entry for it. Entries are filled from the front
   and not released, so meeting a free one proves that the slot is not listed yet. Asking for slot
   5 and then slot 0 sets counts[0].id to 6 and counts[1].id to 1. The returned pointer stays
   valid, as the array is static. */
static int *wrongCount(CK_SLOT_ID slot) {
  for (int i = 0; i < MAX_SLOTS; ++i) {
    if (counts[i].id == slot + 1) return &counts[i].wrong;
    if (counts[i].id == 0) {
      counts[i].id = slot + 1;
      return &counts[i].wrong;
    }
  }
  /* The table is full; callers must take NULL as "do not count". */
  return NULL;
}

/* C_Login names a session, but the tries belong to the token, so the slot is looked up first. Two
   sessions on one slot therefore share a count. If the lookup fails, NULL lets the login go on to
   the real module, which reports the bad session itself. */
static int *sessionWrongCount(CK_SESSION_HANDLE session) {
  CK_SESSION_INFO info;
  if (real.C_GetSessionInfo(session, &info) != CKR_OK) return NULL;
  return wrongCount(info.slotID);
}

/* Asks the real module first and then adds PIN flags to its answer; flags that the module set
   itself are kept. */
static CK_RV wrappedGetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  CK_RV rv = real.C_GetTokenInfo(slot, info);
  int *wrong = wrongCount(slot);
  /* The info is left alone when the real call failed, when the slot is untracked and when no wrong
     PIN is on record. */
  if (rv != CKR_OK || !wrong || *wrong == 0) return rv;
  /* With 3 tries, one wrong PIN leaves 2 and sets COUNT_LOW alone, two leave 1 and add FINAL_TRY,
     three leave 0 and set LOCKED beside COUNT_LOW. With a single try, the first wrong PIN goes
     straight to LOCKED. */
  int left = allowedTries() - *wrong;
  info->flags |= CKF_USER_PIN_COUNT_LOW;
  if (left == 1) info->flags |= CKF_USER_PIN_FINAL_TRY;
  /* Less than 0 is possible when the allowed tries were lowered after the wrong PINs were counted. */
  if (left <= 0) info->flags |= CKF_USER_PIN_LOCKED;
  return rv;
}

/* Decides on the lock before the real module sees the PIN, then updates the count from the
   module's answer. */
static CK_RV wrappedLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  ++loginCalls;
  /* Logins of other kinds, such as the security officer's, leave wrong NULL: they neither raise
     the user's count nor meet the lock. */
  int *wrong = user == CKU_USER ? sessionWrongCount(session) : NULL;
  /* At the limit even the right PIN is refused, and the count stays as it is because the real
     module is not asked. With 3 tries, the fourth login after three wrong PINs ends here. */
  if (wrong && *wrong >= allowedTries()) return CKR_PIN_LOCKED;
  CK_RV rv = real.C_Login(session, user, pin, length);
  /* Other errors, such as a PIN of invalid length, do not use up a try. */
  if (wrong && rv == CKR_PIN_INCORRECT) ++*wrong;
  /* A successful login gives back the full number of tries. An already logged in user counts as
     success here. */
  if (wrong && (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN)) *wrong = 0;
  return rv;
}


/* Every function of the list but C_GetFunctionList: name, parameters, arguments. */
#define PKCS11_FUNCTIONS(X) \
  X(C_Initialize, (void *init_args), (init_args)) \
  X(C_Finalize, (void *reserved), (reserved)) \
  X(C_GetInfo, (CK_INFO *info), (info)) \
  X(C_GetSlotList, (unsigned char token_present, CK_SLOT_ID *slot_list, unsigned long *count), (token_present, slot_list, count)) \
  X(C_GetSlotInfo, (CK_SLOT_ID slot_id, CK_SLOT_INFO *info), (slot_id, info)) \
  X(C_GetTokenInfo, (CK_SLOT_ID slot_id, CK_TOKEN_INFO *info), (slot_id, info)) \
  X(C_WaitForSlotEvent, (CK_FLAGS flags, CK_SLOT_ID *slot, void *reserved), (flags, slot, reserved)) \
  X(C_GetMechanismList, (CK_SLOT_ID slot_id, CK_MECHANISM_TYPE *mechanism_list, unsigned long *count), (slot_id, mechanism_list, count)) \
  X(C_GetMechanismInfo, (CK_SLOT_ID slot_id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO *info), (slot_id, type, info)) \
  X(C_InitToken, (CK_SLOT_ID slot_id, unsigned char *pin, unsigned long pin_len, unsigned char *label), (slot_id, pin, pin_len, label)) \
  X(C_InitPIN, (CK_SESSION_HANDLE session, unsigned char *pin, unsigned long pin_len), (session, pin, pin_len)) \
  X(C_SetPIN, (CK_SESSION_HANDLE session, unsigned char *old_pin, unsigned long old_len, unsigned char *new_pin, unsigned long new_len), (session, old_pin, old_len, new_pin, new_len)) \
  X(C_OpenSession, (CK_SLOT_ID slot_id, CK_FLAGS flags, void *application, CK_NOTIFY notify, CK_SESSION_HANDLE *session), (slot_id, flags, application, notify, session)) \
  X(C_CloseSession, (CK_SESSION_HANDLE session), (session)) \
  X(C_CloseAllSessions, (CK_SLOT_ID slot_id), (slot_id)) \
  X(C_GetSessionInfo, (CK_SESSION_HANDLE session, CK_SESSION_INFO *info), (session, info)) \
  X(C_GetOperationState, (CK_SESSION_HANDLE session, unsigned char *operation_state, unsigned long *operation_state_len), (session, operation_state, operation_state_len)) \
  X(C_SetOperationState, (CK_SESSION_HANDLE session, unsigned char *operation_state, unsigned long operation_state_len, CK_OBJECT_HANDLE encryption_key, CK_OBJECT_HANDLE authentiation_key), (session, operation_state, operation_state_len, encryption_key, authentiation_key)) \
  X(C_Login, (CK_SESSION_HANDLE session, CK_USER_TYPE user_type, unsigned char *pin, unsigned long pin_len), (session, user_type, pin, pin_len)) \
  X(C_Logout, (CK_SESSION_HANDLE session), (session)) \
  X(C_CreateObject, (CK_SESSION_HANDLE session, CK_ATTRIBUTE *templ, unsigned long count, CK_OBJECT_HANDLE *object), (session, templ, count, object)) \
  X(C_CopyObject, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE *templ, unsigned long count, CK_OBJECT_HANDLE *new_object), (session, object, templ, count, new_object)) \
  X(C_DestroyObject, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object), (session, object)) \
  X(C_GetObjectSize, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, unsigned long *size), (session, object, size)) \
  X(C_GetAttributeValue, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE *templ, unsigned long count), (session, object, templ, count)) \
  X(C_SetAttributeValue, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE *templ, unsigned long count), (session, object, templ, count)) \
  X(C_FindObjectsInit, (CK_SESSION_HANDLE session, CK_ATTRIBUTE *templ, unsigned long count), (session, templ, count)) \
  X(C_FindObjects, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE *object, unsigned long max_object_count, unsigned long *object_count), (session, object, max_object_count, object_count)) \
  X(C_FindObjectsFinal, (CK_SESSION_HANDLE session), (session)) \
  X(C_EncryptInit, (CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key), (session, mechanism, key)) \
  X(C_Encrypt, (CK_SESSION_HANDLE session, unsigned char *data, unsigned long data_len, unsigned char *encrypted_data, unsigned long *encrypted_data_len), (session, data, data_len, encrypted_data, encrypted_data_len)) \
  X(C_EncryptUpdate, (CK_SESSION_HANDLE session, unsigned char *part, unsigned long part_len, unsigned char *encrypted_part, unsigned long *encrypted_part_len), (session, part, part_len, encrypted_part, encrypted_part_len)) \
  X(C_EncryptFinal, (CK_SESSION_HANDLE session, unsigned char *last_encrypted_part, unsigned long *last_encrypted_part_len), (session, last_encrypted_part, last_encrypted_part_len)) \
  X(C_DecryptInit, (CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key), (session, mechanism, key)) \
  X(C_Decrypt, (CK_SESSION_HANDLE session, unsigned char *encrypted_data, unsigned long encrypted_data_len, unsigned char *data, unsigned long *data_len), (session, encrypted_data, encrypted_data_len, data, data_len)) \
  X(C_DecryptUpdate, (CK_SESSION_HANDLE session, unsigned char *encrypted_part, unsigned long encrypted_part_len, unsigned char *part, unsigned long *part_len), (session, encrypted_part, encrypted_part_len, part, part_len)) \
  X(C_DecryptFinal, (CK_SESSION_HANDLE session, unsigned char *last_part, unsigned long *last_part_len), (session, last_part, last_part_len)) \
  X(C_DigestInit, (CK_SESSION_HANDLE session, CK_MECHANISM *mechanism), (session, mechanism)) \
  X(C_Digest, (CK_SESSION_HANDLE session, unsigned char *data, unsigned long data_len, unsigned char *digest, unsigned long *digest_len), (session, data, data_len, digest, digest_len)) \
  X(C_DigestUpdate, (CK_SESSION_HANDLE session, unsigned char *part, unsigned long part_len), (session, part, part_len)) \
  X(C_DigestKey, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key), (session, key)) \
  X(C_DigestFinal, (CK_SESSION_HANDLE session, unsigned char *digest, unsigned long *digest_len), (session, digest, digest_len)) \
  X(C_SignInit, (CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key), (session, mechanism, key)) \
  X(C_Sign, (CK_SESSION_HANDLE session, unsigned char *data, unsigned long data_len, unsigned char *signature, unsigned long *signature_len), (session, data, data_len, signature, signature_len)) \
  X(C_SignUpdate, (CK_SESSION_HANDLE session, unsigned char *part, unsigned long part_len), (session, part, part_len)) \
  X(C_SignFinal, (CK_SESSION_HANDLE session, unsigned char *signature, unsigned long *signature_len), (session, signature, signature_len)) \
  X(C_SignRecoverInit, (CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key), (session, mechanism, key)) \
  X(C_SignRecover, (CK_SESSION_HANDLE session, unsigned char *data, unsigned long data_len, unsigned char *signature, unsigned long *signature_len), (session, data, data_len, signature, signature_len)) \
  X(C_VerifyInit, (CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key), (session, mechanism, key)) \
  X(C_Verify, (CK_SESSION_HANDLE session, unsigned char *data, unsigned long data_len, unsigned char *signature, unsigned long signature_len), (session, data, data_len, signature, signature_len)) \
  X(C_VerifyUpdate, (CK_SESSION_HANDLE session, unsigned char *part, unsigned long part_len), (session, part, part_len)) \
  X(C_VerifyFinal, (CK_SESSION_HANDLE session, unsigned char *signature, unsigned long signature_len), (session, signature, signature_len)) \
  X(C_VerifyRecoverInit, (CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key), (session, mechanism, key)) \
  X(C_VerifyRecover, (CK_SESSION_HANDLE session, unsigned char *signature, unsigned long signature_len, unsigned char *data, unsigned long *data_len), (session, signature, signature_len, data, data_len)) \
  X(C_DigestEncryptUpdate, (CK_SESSION_HANDLE session, unsigned char *part, unsigned long part_len, unsigned char *encrypted_part, unsigned long *encrypted_part_len), (session, part, part_len, encrypted_part, encrypted_part_len)) \
  X(C_DecryptDigestUpdate, (CK_SESSION_HANDLE session, unsigned char *encrypted_part, unsigned long encrypted_part_len, unsigned char *part, unsigned long *part_len), (session, encrypted_part, encrypted_part_len, part, part_len)) \
  X(C_SignEncryptUpdate, (CK_SESSION_HANDLE session, unsigned char *part, unsigned long part_len, unsigned char *encrypted_part, unsigned long *encrypted_part_len), (session, part, part_len, encrypted_part, encrypted_part_len)) \
  X(C_DecryptVerifyUpdate, (CK_SESSION_HANDLE session, unsigned char *encrypted_part, unsigned long encrypted_part_len, unsigned char *part, unsigned long *part_len), (session, encrypted_part, encrypted_part_len, part, part_len)) \
  X(C_GenerateKey, (CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_ATTRIBUTE *templ, unsigned long count, CK_OBJECT_HANDLE *key), (session, mechanism, templ, count, key)) \
  X(C_GenerateKeyPair, (CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_ATTRIBUTE *public_key_template, unsigned long public_key_attribute_count, CK_ATTRIBUTE *private_key_template, unsigned long private_key_attribute_count, CK_OBJECT_HANDLE *public_key, CK_OBJECT_HANDLE *private_key), (session, mechanism, public_key_template, public_key_attribute_count, private_key_template, private_key_attribute_count, public_key, private_key)) \
  X(C_WrapKey, (CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE wrapping_key, CK_OBJECT_HANDLE key, unsigned char *wrapped_key, unsigned long *wrapped_key_len), (session, mechanism, wrapping_key, key, wrapped_key, wrapped_key_len)) \
  X(C_UnwrapKey, (CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE unwrapping_key, unsigned char *wrapped_key, unsigned long wrapped_key_len, CK_ATTRIBUTE *templ, unsigned long attribute_count, CK_OBJECT_HANDLE *key), (session, mechanism, unwrapping_key, wrapped_key, wrapped_key_len, templ, attribute_count, key)) \
  X(C_DeriveKey, (CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE base_key, CK_ATTRIBUTE *templ, unsigned long attribute_count, CK_OBJECT_HANDLE *key), (session, mechanism, base_key, templ, attribute_count, key)) \
  X(C_SeedRandom, (CK_SESSION_HANDLE session, unsigned char *seed, unsigned long seed_len), (session, seed, seed_len)) \
  X(C_GenerateRandom, (CK_SESSION_HANDLE session, unsigned char *random_data, unsigned long random_len), (session, random_data, random_len)) \
  X(C_GetFunctionStatus, (CK_SESSION_HANDLE session), (session)) \
  X(C_CancelFunction, (CK_SESSION_HANDLE session), (session))

/* Numbers the functions from 0 in list order. CALL_KINDS comes after the last of them and so
   equals their number, which sizes the two arrays below. */
enum {
#define X(name, params, args) CALL_##name,
  PKCS11_FUNCTIONS(X)
#undef X
  CALL_KINDS
};
/* Built from the same list as the enum, so callNames[i] names the function that calls[i] counts,
   and a new list entry extends both together. */
static const char *const callNames[CALL_KINDS] = {
#define X(name, params, args) #name,
    PKCS11_FUNCTIONS(X)
#undef X
};
/* One counter per function, starting at 0 and not reset here, so a measurement needs the
   difference of two readings. */
static unsigned long calls[CALL_KINDS];

/* Defines one counting function per list entry. The list keeps params and args in their own
   parentheses, so they paste directly after a function name. The count goes up before the call is
   forwarded, so calls that fail or are still running are included. Relaxed order is enough because
   nothing but the number itself is shared between threads. */
#define X(name, params, args)                          \
  static CK_RV counted_##name params {                 \
    __atomic_fetch_add(&calls[CALL_##name], 1, __ATOMIC_RELAXED); \
    return pinWrapped.name args;                       \
  }
/* These functions read pinWrapped when they are called, so it must be filled before their
   addresses are given out. */
PKCS11_FUNCTIONS(X)
#undef X

__attribute__((visibility("default"))) unsigned long ulvquib_test_pkcs11_calls(const char *name) {
  /* A name that is not in the list gives 0. Counters are read one after another, so with calls
     running on other threads the total is not a snapshot of a single moment. */
  unsigned long total = 0;
  for (int i = 0; i < CALL_KINDS; ++i)
    if (!name || strcmp(name, callNames[i]) == 0) total += __atomic_load_n(&calls[i], __ATOMIC_RELAXED);
  return total;
}

/* The entry point by which a PKCS#11 caller gets the module's functions. It loads the real module
   and builds the three tables in order: real, then pinWrapped from it, then wrapped in front.
   Later calls return the same table with the counts intact. Calls to this export itself are not
   counted. */
__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (!list) return CKR_ARGUMENTS_BAD;
  if (!realHandle) {
    const char *path = getenv("ULVQUIB_TEST_REAL_MODULE");
    /* RTLD_NOW resolves the functions the library needs at load, so a missing one fails here and
       not in the middle of a test. RTLD_LOCAL keeps its symbols, among them a C_GetFunctionList of
       its own, out of the lookups of libraries loaded later. */
    realHandle = dlopen(path ? path : "/usr/lib/softhsm/libsofthsm2.so", RTLD_NOW | RTLD_LOCAL);
    if (!realHandle) return CKR_GENERAL_ERROR;
    /* The lookup through realHandle finds the real module's function and not the one of the same
       name defined here. */
    CK_C_GetFunctionList getList = (CK_C_GetFunctionList)dlsym(realHandle, "C_GetFunctionList");
    CK_FUNCTION_LIST_PTR realList = NULL;
    if (!getList || getList(&realList) != CKR_OK || !realList) return CKR_GENERAL_ERROR;
    /* Copying the structure leaves the real module's own table untouched when entries are replaced
       below. */
    real = *realList;
    pinWrapped = real;
    pinWrapped.C_GetTokenInfo = wrappedGetTokenInfo;
    pinWrapped.C_Login = wrappedLogin;
    /* The copy brings over the version and C_GetFunctionList, which is not in the list and so
       remains the real module's; the loop of assignments below replaces the listed functions. */
    wrapped = real;
/* The compiler checks each counting function against the type of its table entry, so a parameter
   list that differs from the header's shows up here. */
#define X(name, params, args) wrapped.name = counted_##name;
    PKCS11_FUNCTIONS(X)
#undef X
  }
  *list = &wrapped;
  return CKR_OK;
}
