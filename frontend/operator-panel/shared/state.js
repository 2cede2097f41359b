// What the panel last learnt of the program, shared by its cards and views: the newest
// status record (null until the first one), and whether the panel runs in the desktop
// program (null until the overlay state or the display list tells; false in a plain
// browser, where the desktop services are missing).

export const state = {
  status: null,
  desktop: null,
};
