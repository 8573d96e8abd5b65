// Intrusive singly linked lists: a record that starts with a LIST can be chained to others.
#pragma once

struct LIST {
  LIST *lpNext;
};

inline void vorn_win32_list_init(LIST *l) { l->lpNext = nullptr; }
inline void vorn_win32_list_cleanup(LIST *l) { l->lpNext = nullptr; }
inline void vorn_win32_list_next_set(LIST *l, LIST *next) { l->lpNext = next; }
inline LIST *vorn_win32_list_next(LIST *l) { return l->lpNext; }

inline int vorn_win32_list_length(LIST *l) {
  int n = 0;
  for (; l != nullptr; l = l->lpNext) n++;
  return n;
}

// The second list appended after the last element of the first; either may be empty.
inline LIST *vorn_win32_list_concat(LIST *a, LIST *b) {
  if (a == nullptr) return b;
  LIST *last = a;
  while (last->lpNext != nullptr) last = last->lpNext;
  last->lpNext = b;
  return a;
}
