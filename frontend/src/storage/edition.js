// The storage page's editions: the archive, the backup, or both modules
// ("combined", where the user switches each on or off). An edition the page
// does not know counts as the combined one.
export const EDITIONS = {
  archive: { name: "Архив", navigation: "Разделы архива", archive: true, backup: false },
  backup: {
    name: "Резервное копирование",
    navigation: "Разделы резервного копирования",
    archive: false,
    backup: true,
  },
  combined: { name: "Хранилище", navigation: "Разделы хранилища", archive: true, backup: true },
};

export function knownEdition(name) {
  return Object.hasOwn(EDITIONS, name ?? "") ? name : "combined";
}

// Whether the edition has the module at all.
export const hasArchive = (edition) => EDITIONS[knownEdition(edition)].archive;
export const hasBackup = (edition) => EDITIONS[knownEdition(edition)].backup;

// Whether the user chooses the modules (the edition has both).
export const choosesModules = (edition) => hasArchive(edition) && hasBackup(edition);
