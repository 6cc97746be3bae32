// What the about dialog says for each edition, and the maker's addresses.
// Only the editions listed here can be configured; "combined" has no entry.

export const links = Object.freeze({
  site: "https://veltrin.ru/",
  documentation: "https://docs.veltrin.ru/",
  supportMail: "support@veltrin.ru",
  supportPhone: "+7 800 700-45-45",
  supportPhoneHref: "tel:+78007004545",
  supportHours: "Пн–Пт, 9:00–18:00 по московскому времени",
});

export const editions = Object.freeze({
  archive: {
    description:
      "Электронный архив лаборатории. Программа получает из Veltrin технические записи, протоколы и акты и сохраняет их в выбранной папке. Уже принятые документы доступны без подключения к серверу.",
    features: [
      {
        icon: "sync",
        heading: "Синхронизация",
        text: "Загружает комплекты, отмеченные в Veltrin для архивирования, включая новые версии и акты, добавленные позже.",
      },
      {
        icon: "sign",
        heading: "Электронные подписи",
        text: "Хранит электронные документы с подписями и сканы. При настроенном КриптоПро сканы можно подписать по одному или списком.",
      },
      {
        icon: "events",
        heading: "Выдача и сроки хранения",
        text: "Выдаёт копию всего комплекта или выбранных файлов. Можно задать срок хранения комплекта. Приём, выдача и уничтожение по акту отражаются в журналах.",
      },
    ],
    guide: {
      href: "https://docs.veltrin.ru/archive/",
      label: "Инструкция по Veltrin Архиву",
      note: "Доступна администраторам Veltrin",
    },
  },
  backup: {
    description: "Veltrin Harbrix сохраняет копии базы данных и файлов с серверов Veltrin в выбранные папки.",
    features: [
      {
        icon: "key",
        heading: "Подключение по ключу",
        text: "Скопируйте ключ установки из Veltrin. Программа определит адрес сервера и код доступа. Для каждого сервера выберите отдельную папку.",
      },
      {
        icon: "clock",
        heading: "Копирование по расписанию",
        text: "Запускайте копирование вручную или включите ежедневное фоновое задание. Время запуска настраивается отдельно для каждого сервера.",
      },
      {
        icon: "verify",
        heading: "Проверка копии",
        text: "Программа показывает дату последней успешной копии. Если сервер передаёт контрольные суммы файлов и сведения о копии базы, Harbrix проверяет их и сообщает о расхождениях.",
      },
    ],
    guide: {
      href: "https://docs.veltrin.ru/harbrix/",
      label: "Инструкция по Veltrin Harbrix",
      note: "",
    },
  },
  quillon: {
    description: "Veltrin Quillon связывает Veltrin X и Veltrin 9 с личным кабинетом ФГИС ФСА.",
    features: [
      {
        icon: "plug",
        heading: "Подключение через Veltrin",
        text: "Программа получает адрес сервера и данные подключения из клиента Veltrin. После входа во ФГИС в окне видна подключённая лаборатория.",
      },
      {
        icon: "sync",
        heading: "Обмен с ФГИС",
        text: "Передача протоколов и работа со справочниками запускаются в Veltrin. Quillon передаёт команды и показывает их ход.",
      },
      {
        icon: "history",
        heading: "Журнал обмена",
        text: "В журнале сохраняются результаты операций, в том числе те, которые требуют сверки.",
      },
    ],
    guide: null,
  },
});
