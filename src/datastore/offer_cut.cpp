/*
 * Merges the offer's two ordered maps into one walk over names and deals them out to frames; the
 * want and the flags are filled in after the walk, because only then is it known whether the offer
 * was split.
 */
#include "datastore/offer_cut.h"

namespace brenvik::datastore {

std::vector<OfferFrame> cut_offer(const VersionOffer& offer, bool reply, bool partial) {
  std::vector<OfferFrame> frames;
  if (reply && offer.docs.empty() && offer.gone.empty()) return frames;
  frames.emplace_back();
  size_t items = 0;
  auto d = offer.docs.begin();
  auto g = offer.gone.begin();
  // Walk both ordered maps as one list of names, byte order.
  while (d != offer.docs.end() || g != offer.gone.end()) {
    std::string name;
    if (g == offer.gone.end() || (d != offer.docs.end() && d->first <= g->first))
      name = d->first;
    else
      name = g->first;
    const bool has_doc = d != offer.docs.end() && d->first == name;
    const bool has_gone = g != offer.gone.end() && g->first == name;
    const size_t entry = size_t(has_doc) + size_t(has_gone);
    // With 127 items placed, a name holding both a version and a floor would make 129, so it opens
    // the next frame and the current one stays at 127.
    if (items > 0 && items + entry > kMaxOfferItems) {
      frames.emplace_back();
      items = 0;
    }
    VersionOffer& part = frames.back().part;
    if (has_doc) part.docs.emplace(name, (d++)->second);
    if (has_gone) part.gone.emplace(name, (g++)->second);
    items += entry;
  }
  const bool split = frames.size() > 1;
  for (OfferFrame& f : frames) {
    f.part.want = offer.want;
    f.reply = reply;
    f.partial = partial || split;
  }
  return frames;
}

}  // namespace brenvik::datastore
