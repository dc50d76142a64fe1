// cvar, the module's view of the library's two globals: it shows itself as
// "<Global variables>", knows exactly the names fd and old_termios, and
// refuses anything else with the library's own messages.

%{
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static PyObject *pelta_string(const char *text) {
#if PY_VERSION_HEX >= 0x03000000
  return PyUnicode_FromString(text);
#else
  return PyString_FromString(text);
#endif
}

static bool pelta_is_string(PyObject *value) {
#if PY_VERSION_HEX >= 0x03000000
  return PyUnicode_Check(value);
#else
  return PyString_Check(value);
#endif
}

// The characters of a string, or NULL when it holds a zero byte, which no
// name or pointer text does.
static const char *pelta_characters(PyObject *string) {
  Py_ssize_t length = 0;
#if PY_VERSION_HEX >= 0x03000000
  const char *characters = PyUnicode_AsUTF8AndSize(string, &length);
#else
  char *characters = NULL;
  if (PyString_AsStringAndSize(string, &characters, &length) != 0) characters = NULL;
#endif
  if (!characters) {
    PyErr_Clear();
    return NULL;
  }
  return strlen(characters) == (size_t)length ? characters : NULL;
}

// ------------------------------------------------------------ the object

static PyObject *pelta_cvar_repr(PyObject *) {
  return pelta_string("<Global variables>");
}

static swig_globalvar *pelta_cvar_find(PyObject *cvar, PyObject *name) {
  const char *wanted = pelta_characters(name);
  for (swig_globalvar *var = ((swig_varlinkobject *)cvar)->vars; wanted && var; var = var->next) {
    if (strcmp(var->name, wanted) == 0) return var;
  }
  PyErr_SetString(PyExc_NameError, "Unknown C global variable");
  return NULL;
}

// Names that begin and end with two underscores are Python's own (__class__,
// __dict__, __doc__): the interpreter and its tools ask for them, and they
// behave as on any object, so that help(), isinstance(), dir() and
// mock.patch.object work. They cannot be assigned or deleted.
static bool pelta_is_special_name(const char *name) {
  const size_t length = name ? strlen(name) : 0;
  return length >= 4 && strncmp(name, "__", 2) == 0 && strcmp(name + length - 2, "__") == 0;
}

// A new dict of the current values, the first entry of each name winning.
static PyObject *pelta_cvar_dict(PyObject *cvar) {
  PyObject *values = PyDict_New();
  for (swig_globalvar *var = ((swig_varlinkobject *)cvar)->vars; values && var; var = var->next) {
    if (PyDict_GetItemString(values, var->name)) continue;
    PyObject *value = var->get_attr();
    if (!value || PyDict_SetItemString(values, var->name, value) != 0) {
      Py_XDECREF(value);
      Py_CLEAR(values);
      break;
    }
    Py_DECREF(value);
  }
  return values;
}

static PyObject *pelta_cvar_getattro(PyObject *cvar, PyObject *name) {
  const char *characters = pelta_characters(name);
  if (pelta_is_special_name(characters)) {
    return strcmp(characters, "__dict__") == 0 ? pelta_cvar_dict(cvar) : PyObject_GenericGetAttr(cvar, name);
  }
  swig_globalvar *var = pelta_cvar_find(cvar, name);
  return var ? var->get_attr() : NULL;
}

// A deletion arrives as a NULL value, which each variable's setter refuses.
static int pelta_cvar_setattro(PyObject *cvar, PyObject *name, PyObject *value) {
  const char *characters = pelta_characters(name);
  if (pelta_is_special_name(characters)) {
    PyErr_Format(PyExc_AttributeError, "'swigvarlink' object attribute '%s' is read-only", characters);
    return -1;
  }
  swig_globalvar *var = pelta_cvar_find(cvar, name);
  return var && var->set_attr(value) == 0 ? 0 : -1;
}

#if PY_VERSION_HEX < 0x03000000
static int pelta_cvar_print(PyObject *cvar, FILE *file, int) {
  fputs("Global variables { ", file);
  for (swig_globalvar *var = ((swig_varlinkobject *)cvar)->vars; var; var = var->next) {
    fputs(var->name, file);
    if (var->next) fputs(", ", file);
  }
  fputs(" }\n", file);
  return 0;
}
#endif

static void pelta_give_cvar_its_forms(PyObject *cvar) {
  PyTypeObject *type = Py_TYPE(cvar);
  type->tp_repr = pelta_cvar_repr;
  type->tp_str = pelta_cvar_repr;
  // The object-based slots compare whole names, zero bytes included.
  type->tp_getattr = NULL;
  type->tp_setattr = NULL;
  type->tp_getattro = pelta_cvar_getattro;
  type->tp_setattro = pelta_cvar_setattro;
#if PY_VERSION_HEX < 0x03000000
  type->tp_print = pelta_cvar_print;
#endif
}

// -------------------------------------------------------------------- fd

// An int and nothing else: a deletion, a value that is no integer and one
// beyond the range of int are all refused, rather than cut to some other
// descriptor.
static bool pelta_int_from(PyObject *value, int *target) {
  if (!value) return false;
#if PY_VERSION_HEX >= 0x03000000
  const long number = PyLong_AsLong(value);
#else
  const long number = PyInt_AsLong(value);
#endif
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  if (number < INT_MIN || number > INT_MAX) return false;
  *target = (int)number;
  return true;
}

// ----------------------------------------------------------- old_termios

static PyObject *pelta_pointer_text(void *address, swig_type_info *type) {
  char text[64];
  if (!SWIG_PackVoidPtr(text, address, type->name, sizeof text)) return NULL;
  return pelta_string(text);
}

// The pointer text in a value: the value itself when it is a string, or its
// attribute `this` when that is one.
static PyObject *pelta_pointer_text_in(PyObject *value) {
  if (!value || value == Py_None) return NULL;
  if (pelta_is_string(value)) {
    Py_INCREF(value);
    return value;
  }
  PyObject *text = PyObject_GetAttrString(value, (char *)"this");
  if (!text) {
    PyErr_Clear();
    return NULL;
  }
  if (pelta_is_string(text)) return text;
  Py_DECREF(text);
  return NULL;
}

// A pointer text can be made up, so the record is copied through the kernel:
// it refuses unreadable memory with EFAULT, where a plain copy would crash
// the interpreter.
static bool pelta_copy_readable(const void *from, void *to, size_t size) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  const bool copied = write(ends[1], from, size) == (ssize_t)size &&
                      read(ends[0], to, size) == (ssize_t)size;
  close(ends[0]);
  close(ends[1]);
  return copied;
}

// Copies the whole record that a pointer text of the given type names.
// None, "NULL", a null address and unreadable memory give nothing to copy.
static bool pelta_copy_record_from(PyObject *value, swig_type_info *type, void *target, size_t size) {
  PyObject *text = pelta_pointer_text_in(value);
  if (!text) return false;
  const char *characters = pelta_characters(text);
  void *address = NULL;
  const char *type_name = characters ? SWIG_UnpackVoidPtr(characters, &address, type->name) : NULL;
  const bool copied = type_name && strcmp(type_name, type->name) == 0 && address &&
                      pelta_copy_readable(address, target, size);
  Py_DECREF(text);
  return copied;
}
%}

%typemap(varin) int {
  if (!pelta_int_from($input, &$1)) {
    PyErr_SetString(PyExc_TypeError, "C variable '$name ($type)'");
    SWIG_fail;
  }
}

%typemap(varout) termios {
  $result = pelta_pointer_text(&$1, $descriptor(termios *));
}

%typemap(varin) termios {
  if (!pelta_copy_record_from($input, $descriptor(termios *), &$1, sizeof $1)) {
    PyErr_SetString(PyExc_TypeError, "C variable '$name ($type)'");
    SWIG_fail;
  }
}

%init %{
  pelta_give_cvar_its_forms(SWIG_globals());
%}
