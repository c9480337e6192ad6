// The primitives of the text search, answered by whatever form is open
// (servent_form.h): a state with no form, or whose scan failed, has no
// line.

#include "net/servent_form.h"

#include "net/servent_primitives.h"
#include "net/servent_state.h"
#include "net/servent_textimage.h"

using servdb::priv;

extern "C" int _servent_getline(struct servent_data *sd) {
  servdb::servent_private *pv = priv(sd);
  if (pv == nullptr || pv->form == nullptr || pv->failed) return -1;
  if (pv->form->kind == servent_form::kTextImage)
    return servdb::textimage_getline(pv);
  return pv->form->getline(sd);
}

extern "C" struct servent *_servent_parseline(struct servent_data *sd,
                                              struct servent *sp) {
  servdb::servent_private *pv = priv(sd);
  if (pv == nullptr || pv->form == nullptr) return nullptr;
  if (pv->form->kind == servent_form::kTextImage)
    return servdb::textimage_parseline(sd, pv, sp);
  return pv->form->parseline(sd, sp);
}

extern "C" struct servent *_servent_scan_next(struct servent_data *sd,
                                              struct servent *sp) {
  const servent_form *form = priv(sd)->form;
  while (!priv(sd)->failed && form->getline(sd) != -1)
    if (form->parseline(sd, sp) != nullptr) return sp;
  return nullptr;
}
